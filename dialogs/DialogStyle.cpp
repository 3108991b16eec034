/*
 * Builds the dark skin that the program's dialogs wear and keeps their windows on screen. Apply
 * gives a dialog the palette, the style sheet and one event filter. The sheet is built once by
 * StyleSheet, and its picture rules point into a temporary folder where ArrowFolder draws the
 * arrows and ticks on first use. The filter calls KeepOnScreen on every show and resize, which
 * takes its bounds from AvailableArea and moves the frame with PlaceWithin. UseQtTranslations
 * swaps Qt's own translator to match the interface language and delivers the language change at
 * once, and Text and PlainCaption are small helpers for captions.
 */
#include "dialogs/DialogStyle.h"

#include "config/LanguageTable.h"
#include "config/ProgramConfig.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QLibraryInfo>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QPen>
#include <QScreen>
#include <QTemporaryDir>
#include <QTranslator>
#include <QVariant>
#include <QWidget>
#include <memory>
#include <utility>

namespace DialogStyle {

namespace {

// The skin's colours, the same family as the tray menu's dark translucent surface.
constexpr const char *kWindow = "#22262c";
constexpr const char *kText = "#e6e9ed";
constexpr const char *kAccent = "#4da3ff";

// The arrows of lists and spin edits: pictures drawn here in the skin's text colour (a style sheet
// takes arrow pictures from files only), kept in a private folder for the run.
QString ArrowFolder() {
    // A function-local static, so the folder is created on the first call and lives until the
    // program ends; QTemporaryDir removes it and its pictures then.
    static QTemporaryDir folder;
    // The lambda runs only once, on the first call. It yields false when the folder could not be
    // made, and then the function returns an empty path for the rest of the run.
    static const bool drawn = [] {
        if (!folder.isValid())
            return false;
        // Four pictures: up and down in the text colour, and "-off" versions in a dimmer grey for
        // disabled widgets. The names must match the url() rules in BuildStyleSheet.
        const struct {
            const char *Name;
            bool Up;
            const char *Colour;
        } arrows[] = {
            {"up", true, kText}, {"down", false, kText}, {"up-off", true, "#6b727b"}, {"down-off", false, "#6b727b"}};
        for (const auto &a : arrows) {
            // 9 by 6 pixels, the same width and height the style sheet rules give the arrows.
            QImage img(9, 6, QImage::Format_ARGB32_Premultiplied);
            img.fill(Qt::transparent);
            QPainter g(&img);
            g.setRenderHint(QPainter::Antialiasing);
            g.setPen(Qt::NoPen);
            g.setBrush(QColor(QString::fromLatin1(a.Colour)));
            // The up triangle has its base on the bottom edge (y 6) and its point at the top
            // centre (x 4.5); the down one is the same shape flipped.
            const QPointF up[] = {{0, 6}, {9, 6}, {4.5, 0}};
            const QPointF down[] = {{0, 0}, {9, 0}, {4.5, 6}};
            g.drawPolygon(a.Up ? up : down, 3);
            g.end();
            img.save(folder.filePath(QString::fromLatin1(a.Name) + QStringLiteral(".png")));
        }
        // The tick of a checked box: a box told apart by its fill colour alone is easy to misread.
        for (const auto &t : {std::pair{"check", "#ffffff"}, std::pair{"check-off", "#9aa4ae"}}) {
            // An 11 by 11 tick drawn with a 2 pixel round-capped pen, in white for checked boxes
            // and in grey for disabled checked boxes.
            QImage img(11, 11, QImage::Format_ARGB32_Premultiplied);
            img.fill(Qt::transparent);
            QPainter g(&img);
            g.setRenderHint(QPainter::Antialiasing);
            g.setPen(QPen(QColor(QString::fromLatin1(t.second)), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            const QPointF tick[] = {{1.5, 5.5}, {4.5, 8.5}, {9.5, 2.5}};
            g.drawPolyline(tick, 3);
            g.end();
            img.save(folder.filePath(QString::fromLatin1(t.first) + QStringLiteral(".png")));
        }
        return true;
    }();
    // An empty path tells BuildStyleSheet to leave out every rule that refers to a picture.
    return drawn ? folder.path() : QString();
}

// The fixed sheet comes first and the picture rules are appended after it. Properties such as
// image that the fixed sheet never sets simply add to it, so a checked box gets both its blue fill
// and its tick.
QString BuildStyleSheet() {
    const QString arrows = ArrowFolder();
    QString arrowRules;
    // QString::arg replaces every %1 in the rules with the folder path, giving for example
    // url(/tmp/xyz/down.png).
    if (!arrows.isEmpty())
        arrowRules = QStringLiteral(R"CSS(
QComboBox::down-arrow, QSpinBox::down-arrow { image: url(%1/down.png); width: 9px; height: 6px; }
QSpinBox::up-arrow { image: url(%1/up.png); width: 9px; height: 6px; }
QComboBox::down-arrow:disabled, QSpinBox::down-arrow:disabled { image: url(%1/down-off.png); }
QSpinBox::up-arrow:disabled { image: url(%1/up-off.png); }
QSpinBox::up-button, QSpinBox::down-button { subcontrol-origin: border; width: 16px; border: none; background: transparent; }
QSpinBox::up-button { subcontrol-position: top right; }
QSpinBox::down-button { subcontrol-position: bottom right; }
QSpinBox::up-button:hover, QSpinBox::down-button:hover { background-color: #33404f; }
QSpinBox { padding-right: 18px; }
QCheckBox::indicator:checked { image: url(%1/check.png); }
QCheckBox::indicator:checked:disabled { image: url(%1/check-off.png); }
)CSS")
                         .arg(arrows);
    // The arrows come from the rules above (without their folder, the base style draws them from
    // the dark palette set in Apply), as do the ticks of checked boxes (without them, a checked
    // box is still a filled one).
    return QStringLiteral(R"CSS(
QDialog { background-color: #22262c; color: #e6e9ed; }
QWidget { color: #e6e9ed; }
QLabel { background: transparent; }
QLabel:disabled, QCheckBox:disabled, QRadioButton:disabled { color: #8c949e; }

QGroupBox {
    background-color: #2a2f36;
    border: 1px solid #3d444e;
    border-radius: 6px;
    margin-top: 0px;
    padding: 0px;
}
QGroupBox::title { color: #ffffff; font-weight: bold; subcontrol-origin: padding; left: 8px; top: 4px; }
QLabel[rvnCaption="true"] { color: #ffffff; font-weight: bold; }

QLineEdit, QPlainTextEdit, QComboBox, QSpinBox {
    background-color: #1a1d21;
    color: #e6e9ed;
    border: 1px solid #4a525d;
    border-radius: 4px;
    padding: 3px 6px;
    selection-background-color: #3d6fa8;
    selection-color: #ffffff;
}
QPlainTextEdit { font-family: monospace; }
QLineEdit:focus, QPlainTextEdit:focus, QComboBox:focus, QSpinBox:focus { border: 1px solid #4da3ff; }
QLineEdit:disabled, QComboBox:disabled, QSpinBox:disabled, QPlainTextEdit:disabled {
    background-color: #262a30;
    color: #8c949e;
    border: 1px solid #3a4049;
}
QComboBox { padding-right: 22px; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 20px; border: none; }
QComboBox QAbstractItemView {
    background-color: #1a1d21;
    color: #e6e9ed;
    border: 1px solid #4a525d;
    selection-background-color: #3d6fa8;
    selection-color: #ffffff;
    outline: 0px;
}

QPushButton {
    background-color: #3a414b;
    color: #ffffff;
    font-weight: bold;
    border: 1px solid #56606c;
    border-radius: 5px;
    padding: 5px 14px;
    min-height: 20px;
}
QPushButton:hover { background-color: #46505c; }
QPushButton:pressed { background-color: #2f353d; }
QPushButton:focus { border: 1px solid #4da3ff; }
QPushButton:default { border: 1px solid #4da3ff; }
QPushButton:disabled { background-color: #2c3138; color: #8c949e; border: 1px solid #3a4049; }

QToolButton { background: transparent; border: 1px solid transparent; border-radius: 4px; padding: 0px; }
QToolButton:hover { background-color: #33404f; }
QToolButton:focus { border: 1px solid #4da3ff; }

QCheckBox, QRadioButton { spacing: 6px; background: transparent; }
QCheckBox::indicator, QRadioButton::indicator {
    width: 13px; height: 13px;
    border: 1px solid #9aa4ae;
    background-color: #1a1d21;
}
QCheckBox::indicator { border-radius: 3px; }
QRadioButton::indicator { border-radius: 7px; }
QCheckBox::indicator:hover, QRadioButton::indicator:hover { border: 1px solid #4da3ff; }
QCheckBox::indicator:checked { background-color: #4da3ff; border: 1px solid #9fd0ff; }
QRadioButton::indicator:checked {
    border: 1px solid #9fd0ff;
    background-color: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, fx: 0.5, fy: 0.5,
                                      stop: 0 #ffffff, stop: 0.38 #ffffff, stop: 0.5 #4da3ff, stop: 1 #4da3ff);
}
QCheckBox::indicator:disabled, QRadioButton::indicator:disabled { border: 1px solid #5a626c; }
QCheckBox:focus, QRadioButton:focus { color: #ffffff; }

QGroupBox#sGroupBox1[rvnWarning="true"] { background-color: #eef2f6; border: 1px solid #c3ced8; }
QLabel#wlMessage { color: #1d5874; font-weight: bold; }

QToolTip { background-color: #1a1d21; color: #e6e9ed; border: 1px solid #4a525d; }

QFileDialog QAbstractItemView {
    background-color: #1a1d21;
    alternate-background-color: #262a30;
    color: #e6e9ed;
    border: 1px solid #4a525d;
    selection-background-color: #3d6fa8;
    selection-color: #ffffff;
}
QFileDialog QHeaderView::section {
    background-color: #3b4048;
    color: #ffffff;
    padding: 3px 4px;
    border: none;
    border-right: 1px solid #5a606a;
    border-bottom: 1px solid #5a606a;
}
QFileDialog QToolButton { background-color: #3a414b; border: 1px solid #56606c; padding: 2px; }
QFileDialog QToolButton:hover { background-color: #46505c; }
QMenu { background-color: #1a1d21; color: #e6e9ed; border: 1px solid #4a525d; }
QMenu::item:selected { background-color: #3d6fa8; color: #ffffff; }
QMenu::item:disabled { color: #8c949e; }

QScrollArea#GroupsScroll, QScrollArea#GroupsScroll > QWidget > QWidget { background: transparent; border: none; }
QScrollArea#GroupsScroll QScrollBar:vertical {
    background-color: #1a1d21;
    width: 12px;
    margin: 0px;
    border: none;
    border-radius: 6px;
}
QScrollArea#GroupsScroll QScrollBar::handle:vertical {
    background-color: #4a525d;
    min-height: 32px;
    border-radius: 5px;
    margin: 1px;
}
QScrollArea#GroupsScroll QScrollBar::handle:vertical:hover { background-color: #5f6976; }
QScrollArea#GroupsScroll QScrollBar::add-line:vertical, QScrollArea#GroupsScroll QScrollBar::sub-line:vertical {
    height: 0px;
    border: none;
    background: transparent;
}
QScrollArea#GroupsScroll QScrollBar::add-page:vertical, QScrollArea#GroupsScroll QScrollBar::sub-page:vertical {
    background: transparent;
}
)CSS") + arrowRules;
}

// Matches the sheet's colours, so parts the sheet does not style are still drawn dark. This
// includes the arrows the base style draws when the picture folder is missing.
QPalette DarkPalette() {
    QPalette p;
    const QColor window(kWindow), text(kText), base(QStringLiteral("#1a1d21")), button(QStringLiteral("#3a414b"));
    const QColor dim(QStringLiteral("#8c949e"));
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(QStringLiteral("#262a30")));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, QColor(QStringLiteral("#3d6fa8")));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(kAccent));
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, dim);
    // In the Disabled group, window text, text and button text all fall back to the dim grey. The
    // sheet uses the same grey for disabled labels and edits.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, dim);
    p.setColor(QPalette::Disabled, QPalette::Base, QColor(QStringLiteral("#262a30")));
    return p;
}

// Keeps its dialog whole on the screen whenever the dialog's size changes while it is shown: a
// group that opens or a longer text must not push the buttons below the screen's edge.
class TKeepOnScreen : public QObject {
public:
    using QObject::QObject;
    // Always returns false, so the resize or show event still reaches the dialog itself.
    bool eventFilter(QObject *Watched, QEvent *Event) override {
        if (Event->type() == QEvent::Resize || Event->type() == QEvent::Show) {
            // The filter is installed only by Apply, on a QWidget, so the cast holds.
            auto *w = static_cast<QWidget *>(Watched);
            // Resizes that happen before the window is shown, and those of child widgets, are
            // skipped; the Show event handles the first placement.
            if (w->isVisible() && w->isWindow())
                KeepOnScreen(w);
        }
        return false;
    }
};

} // namespace

const QString &StyleSheet() {
    // Built on the first call and returned by reference ever after, so ArrowFolder draws its
    // pictures at most once.
    static const QString sheet = BuildStyleSheet();
    return sheet;
}

void Apply(QWidget *Dialog) {
    Dialog->setPalette(DarkPalette());
    Dialog->setAutoFillBackground(true);
    Dialog->setStyleSheet(StyleSheet());
    Dialog->setProperty("rvnSkin", QString::fromLatin1(SkinName));
    // The search for a TKeepOnScreen among the direct children means calling Apply twice installs
    // only one filter. The filter is a child of the dialog, so it is deleted with the dialog.
    if (Dialog->isWindow() && !Dialog->findChild<TKeepOnScreen *>(QString(), Qt::FindDirectChildrenOnly))
        Dialog->installEventFilter(new TKeepOnScreen(Dialog));
}

// Minus for an open group and plus for a closed one, both taken from the application's resources.
QIcon GroupStateIcon(bool Open) {
    return QIcon(Open ? QStringLiteral(":/minus") : QStringLiteral(":/plus"));
}

QIcon WarningIcon() {
    return QIcon(QStringLiteral(":/warning"));
}

// Uses the primary screen rather than the window's own screen; if there is no screen, the window
// stays where it is.
void CenterOnScreen(QWidget *Window) {
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame = Window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        Window->move(frame.topLeft());
    }
}

// The right and bottom edges are pulled in first and the left and top edges after, so a frame
// larger than the area ends with its top-left corner on the area's top-left. For example, an area
// of 1920x1040 at (0,0) and a frame of 600x300 at (1500,900) give right 2099 > 1919 and bottom
// 1199 > 1039, so the frame moves to (1320,740).
QRect PlaceWithin(const QRect &Frame, const QRect &Area) {
    QRect r = Frame;
    if (r.right() > Area.right())
        r.moveRight(Area.right());
    if (r.bottom() > Area.bottom())
        r.moveBottom(Area.bottom());
    if (r.left() < Area.left())
        r.moveLeft(Area.left());
    if (r.top() < Area.top())
        r.moveTop(Area.top());
    return r;
}

// A valid QRect stored on the top-level window under AreaProperty takes precedence over the
// screen. Without one, the screen's available geometry is used, and with no screen an invalid
// QRect is returned, which KeepOnScreen takes as nothing to do.
QRect AvailableArea(const QWidget *Window) {
    const QVariant fixed = Window->window()->property(AreaProperty);
    if (fixed.canConvert<QRect>() && fixed.toRect().isValid())
        return fixed.toRect();
    const QScreen *screen = Window->screen();
    return screen ? screen->availableGeometry() : QRect();
}

void KeepOnScreen(QWidget *Window) {
    const QRect area = AvailableArea(Window);
    if (!area.isValid())
        return;
    const QRect frame = Window->frameGeometry();
    const QRect placed = PlaceWithin(frame, area);
    // Moves only when PlaceWithin changed the position, so a window already inside its area is not
    // moved again.
    if (placed.topLeft() != frame.topLeft())
        Window->move(placed.topLeft());
}

bool UseQtTranslations(const QString &Language) {
    // Starts as "english" with no translator installed, so a first call for English changes
    // nothing.
    static QString current = QStringLiteral("english");
    static QTranslator *translator = nullptr;
    if (Language == current)
        return true;
    if (translator) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
        translator = nullptr;
    }
    current = Language;
    // The windows retranslate now rather than at some later turn of the event loop: a file
    // chooser opened right away must already speak the new language. (The application's change
    // event hands one on to every window.)
    struct TDeliver {
        // The two passes follow the note above. The first delivers the event posted to the
        // application, whose handling posts one to each window, and the second delivers those.
        // Being a destructor, this runs on every return below, including the failing one.
        ~TDeliver() {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
        }
    } deliver;
    // Each supported Qt language is turned into its interface name, for example QLocale::German
    // into "deutsch". Only the one matching Language loads qtbase files from Qt's translations
    // folder, trying names like qtbase_de.qm.
    for (const QLocale::Language l :
         {QLocale::German, QLocale::Spanish, QLocale::French, QLocale::Russian, QLocale::Ukrainian}) {
        if (LanguageForSystemLanguage(l) != Language)
            continue;
        // Held by unique_ptr so that a translator whose file fails to load is freed, leaving no
        // translator installed.
        auto t = std::make_unique<QTranslator>();
        if (!t->load(QLocale(l), QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            return false;
        translator = t.release();
        QCoreApplication::installTranslator(translator);
        return true;
    }
    return true; // English, or a language of no section: Qt's own texts as they are
}

QString Text(const QString &Language, const char *Key, const char *Fallback) {
    return LanguageText(Language, Key, Fallback);
}

// A doubled ampersand is how a caption shows a literal "&". "Save && Exit" becomes "Save & Exit",
// while a single "&" is kept as it is.
QString PlainCaption(const QString &Text) {
    QString s = Text;
    s.replace(QStringLiteral("&&"), QStringLiteral("&"));
    return s;
}

} // namespace DialogStyle
