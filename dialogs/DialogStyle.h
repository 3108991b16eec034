#pragma once
// The look of every dialog of the program: one style sheet of ours, the skin "RVN (internal)". It
// follows the tray menu: a dark, slightly translucent surface, white bold captions, light text
// with enough contrast to read, a clear focus ring for keyboard users and dimmed (but still
// legible) disabled controls.

#include <QIcon>
#include <QRect>
#include <QString>

class QWidget;

namespace DialogStyle {

/// The skin's name, as the dialogs report it.
inline constexpr const char *SkinName = "RVN (internal)";

/// The whole style sheet of the skin.
const QString &StyleSheet();

/// Gives Dialog the skin: the style sheet, the dark palette it rests on and a readable font size.
void Apply(QWidget *Dialog);

/// The group boxes' open/close pictures (image 1 "minus" for an open group, image 0 "plus" for a
/// closed one), 22 x 22: the program's pictures ":/minus" and ":/plus".
QIcon GroupStateIcon(bool Open);

/// The warning picture, 48 x 40: the program's ":/warning".
QIcon WarningIcon();

/// Moves Window to the middle of the primary screen's free area.
void CenterOnScreen(QWidget *Window);

/// The window property that, when it holds a valid QRect, stands in for the screen's free area
/// (the tests play the common laptop screens with it).
inline constexpr const char *AreaProperty = "rvnAvailableArea";

/// The area Window's dialog has to keep within: the free area of the screen it is on (the desktop
/// minus its panels), or the area set in AreaProperty on its window.
QRect AvailableArea(const QWidget *Window);

/// Moves Window up and to the left just as far as it takes to lie wholly within AvailableArea
/// (never past that area's top left corner). Apply() has every dialog do this
/// whenever it grows while on screen.
void KeepOnScreen(QWidget *Window);

/// Where a window of frame Frame goes so that it lies within Area, moved up and left as little as
/// possible; a window larger than Area keeps its top left corner inside it.
QRect PlaceWithin(const QRect &Frame, const QRect &Area);

/// Qt's own texts (the file chooser's buttons, columns and places, the edit boxes' context menus)
/// in Language, a section name of the language table: Qt's translations for it replace the ones
/// installed before; English needs none. False when they are not installed on this system.
bool UseQtTranslations(const QString &Language);

/// A dialog text from the program's language table, Fallback when Language lacks Key.
QString Text(const QString &Language, const char *Key, const char *Fallback);

/// A caption text for widgets that do not treat "&" as a shortcut marker (labels, group box
/// captions): the language table writes "&&" for one "&".
QString PlainCaption(const QString &Text);

} // namespace DialogStyle
