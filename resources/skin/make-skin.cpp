// Draws the program's own pictures: the skin of the tray menu (frame, item, separator, submenu
// arrow, scrollbar), the menu icons, the rating bars, the tray globe, the checker's state pictures
// and a few small icons; with --icons also the application icon for the desktop's icon theme. One dark, translucent theme: a blue-grey panel, white strokes, one blue
// accent, green/amber/red only where they carry meaning (ratings, states).
//
// Maintainers run it through make-skin.sh and commit the PNG files; the build only embeds them,
// so the headless build needs no image code.

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>

#include <cstdio>
#include <functional>

namespace {

// The shared palette: Accent is the one blue, Green, Amber and Red mark rating bands and states,
// and Ink is the near-white used for strokes.
const QColor Accent(61, 139, 253);
const QColor Green(63, 191, 111);
const QColor Amber(242, 177, 52);
const QColor Red(229, 83, 61);
const QColor Ink(236, 240, 246);

// Premultiplied ARGB cleared to transparent, so anything left unpainted stays see-through in the
// PNG; each drawing function starts from one of these.
QImage Canvas(int W, int H) {
    QImage I(W, H, QImage::Format_ARGB32_Premultiplied);
    I.fill(Qt::transparent);
    return I;
}

// C is taken by value, so the caller's colour is untouched; e.g. Alpha(Accent, 0) gives the fully
// transparent accent used at gradient ends.
QColor Alpha(QColor C, int A) {
    C.setAlpha(A);
    return C;
}

void Antialias(QPainter &P) {
    P.setRenderHint(QPainter::Antialiasing);
    P.setRenderHint(QPainter::SmoothPixmapTransform);
}

// Three state frames side by side (normal, hover, pressed), each drawn by Draw(painter, state).
QImage Frames(int FrameW, int H, const std::function<void(QPainter &, int)> &Draw) {
    // The image is three frames wide: FrameW 13 gives 39 pixels.
    QImage I = Canvas(FrameW * 3, H);
    for (int State = 0; State < 3; ++State) {
        // A fresh painter for each frame keeps a pen, composition mode or render hint set by Draw
        // in one state from carrying into the next. The clip stops strokes spilling into the
        // neighbouring frame, and the translation lets Draw use coordinates starting at 0,0.
        QPainter P(&I);
        Antialias(P);
        P.setClipRect(State * FrameW, 0, FrameW, H);
        P.translate(State * FrameW, 0);
        Draw(P, State);
    }
    return I;
}

QImage WindowFrame() {
    QImage I = Canvas(400, 800);
    QPainter P(&I);
    Antialias(P);
    // A soft shadow: stacked rounded rectangles fading outwards.
    for (int K = 0; K < 10; ++K) {
        P.setPen(Qt::NoPen);
        P.setBrush(QColor(0, 0, 0, 9));
        P.drawRoundedRect(QRectF(K, K + 2, 400 - 2 * K, 800 - 2 * K - 2), 18, 18);
    }
    // The half-pixel offsets put the 1-pixel border on whole pixels. The 10-pixel inset leaves
    // room for the shadow around the panel.
    const QRectF Panel(10.5, 9.5, 379, 779);
    QLinearGradient Fill(0, 10, 0, 790);
    // A lighter band over the top 6 percent, then darker towards the bottom; alphas of 236 to 240
    // leave the panel slightly translucent.
    Fill.setColorAt(0, QColor(44, 50, 63, 238));
    Fill.setColorAt(0.06, QColor(33, 38, 48, 236));
    Fill.setColorAt(1, QColor(22, 25, 32, 240));
    P.setBrush(Fill);
    P.setPen(QPen(QColor(255, 255, 255, 44), 1));
    P.drawRoundedRect(Panel, 14, 14);
    // A thin accent line under the top edge gives the panel its colour.
    QLinearGradient Line(30, 0, 370, 0);
    Line.setColorAt(0, Alpha(Accent, 0));
    Line.setColorAt(0.5, Alpha(Accent, 200));
    Line.setColorAt(1, Alpha(Accent, 0));
    P.setPen(QPen(QBrush(Line), 2));
    // At y 12 the line sits just inside the panel's top edge at 9.5 and fades out at both ends.
    P.drawLine(QPointF(30, 12), QPointF(370, 12));
    return I;
}

QImage MenuItem() {
    return Frames(5, 5, [](QPainter &P, int State) {
        // Without antialiasing the 5 x 5 rectangles fall exactly on pixels.
        P.setRenderHint(QPainter::Antialiasing, false);
        if (State == 0)
            return; // items lie straight on the panel
        // Hover (state 1) is strong; pressed (state 2) keeps a bright edge over a faint body.
        const QColor Edge = State == 1 ? Alpha(Accent, 235) : Alpha(Accent, 150);
        const QColor Body = State == 1 ? Alpha(Accent, 190) : Alpha(Accent, 60);
        P.fillRect(0, 0, 5, 5, Body);
        P.setPen(Edge);
        // With a 1-pixel pen and no antialiasing this covers the outer ring of the 5 x 5 frame.
        P.drawRect(0, 0, 4, 4);
        // Rounded look: the outermost corner pixels fade.
        P.setCompositionMode(QPainter::CompositionMode_Source);
        for (QPoint C : {QPoint(0, 0), QPoint(4, 0), QPoint(0, 4), QPoint(4, 4)})
            P.fillRect(C.x(), C.y(), 1, 1, Alpha(Edge, Edge.alpha() / 3));
    });
}

QImage MenuSeparator() {
    QImage I = Canvas(5, 2);
    QPainter P(&I);
    // A light row over a dark row gives an etched line.
    P.fillRect(0, 0, 5, 1, QColor(255, 255, 255, 40));
    P.fillRect(0, 1, 5, 1, QColor(0, 0, 0, 60));
    return I;
}

QImage MenuArrow() {
    return Frames(14, 14, [](QPainter &P, int State) {
        // Normal is full Ink, hover a dimmer Ink, and pressed the accent.
        const QColor C = State == 2 ? Accent : (State == 0 ? Ink : Alpha(Ink, 190));
        P.setPen(QPen(C, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        P.drawPolyline(QPolygonF({QPointF(5, 3.5), QPointF(9, 7), QPointF(5, 10.5)}));
    });
}

QImage ScrollButton(bool Up) {
    return Frames(13, 20, [Up](QPainter &P, int State) {
        if (State > 0) {
            P.setPen(Qt::NoPen);
            // The pressed frame is solid: its shape is where the button takes clicks.
            P.setBrush(State == 2 ? Alpha(Accent, 235) : QColor(255, 255, 255, 40));
            P.drawRoundedRect(QRectF(0.5, 2.5, 12, 15), 4, 4);
        }
        P.setPen(Qt::NoPen);
        // The arrow is drawn in every state and is only dimmer in the normal one.
        P.setBrush(State == 0 ? Alpha(Ink, 150) : Ink);
        // The up arrow has its tip at y 7 and its base at 13; the down arrow swaps them, mirroring
        // the triangle about the same band.
        const qreal Tip = Up ? 7 : 13, Base = Up ? 13 : 7;
        P.drawPolygon(QPolygonF({QPointF(6.5, Tip), QPointF(10, Base), QPointF(3, Base)}));
    });
}

QImage ScrollElevator() {
    return Frames(13, 30, [](QPainter &P, int State) {
        P.setPen(Qt::NoPen);
        // Normal, hover and pressed get stronger in turn, ending in the solid accent.
        P.setBrush(State == 0 ? QColor(255, 255, 255, 100) : State == 1 ? QColor(255, 255, 255, 175) : Accent);
        // Two pixels right of the frame's centre: the menu puts the thumb two pixels left of the
        // buttons, so this lines it up with their arrows.
        P.drawRoundedRect(QRectF(5, 1, 7, 28), 3.5, 3.5);
    });
}

QImage ScrollBackground() {
    QImage I = Canvas(13, 1);
    QPainter P(&I);
    // The track is 3 pixels wide, x 5 to 7, on a 13-pixel strip, under the thumb drawn from x 5 in
    // ScrollElevator.
    P.fillRect(5, 0, 3, 1, QColor(255, 255, 255, 26));
    return I;
}

// The globe: a shaded sphere with meridians turned by Phase (0 ... 1 is one turn of 90 degrees,
// after which the pattern repeats).
QImage Globe(double Phase, bool Grey) {
    QImage I = Canvas(16, 16);
    QPainter P(&I);
    Antialias(P);
    const QPointF C(8, 8);
    const double R = 7;
    // The gradient centre sits up and left of the sphere's centre, which lights the sphere from
    // the upper left.
    QRadialGradient Sea(QPointF(6, 5.5), 9);
    Sea.setColorAt(0, Grey ? QColor(190, 190, 190) : QColor(120, 185, 255));
    Sea.setColorAt(1, Grey ? QColor(95, 95, 95) : QColor(25, 85, 190));
    P.setPen(QPen(Grey ? QColor(70, 70, 70) : QColor(15, 55, 130), 1));
    P.setBrush(Sea);
    P.drawEllipse(C, R, R);
    QPainterPath Clip;
    // Clipping to half a pixel inside the outline keeps the wires from crossing the rim.
    Clip.addEllipse(C, R - 0.5, R - 0.5);
    P.setClipPath(Clip);
    const QColor Wire = Grey ? QColor(235, 235, 235, 150) : QColor(225, 240, 255, 170);
    P.setPen(QPen(Wire, 0.9));
    P.setBrush(Qt::NoBrush);
    for (double Lat : {-0.5, 0.0, 0.5}) {
        const double Y = C.y() - R * Lat;
        // Half the chord at that height of the circle: for Lat 0.5 it is 7 * sqrt(0.75), about
        // 6.06.
        const double Half = R * qSqrt(1 - Lat * Lat);
        P.drawLine(QPointF(C.x() - Half, Y), QPointF(C.x() + Half, Y));
    }
    for (int K = 0; K < 4; ++K) {
        // Four meridians 45 degrees apart, all shifted by Phase * 45. The extra minus 90 degrees
        // puts meridian 0 on the left rim at Phase 0, since sin(-90) = -1, and meridian 2 on the
        // centre line. At Phase 1 each has reached the next one's place, which is why the pattern
        // repeats.
        const double Lon = (K * 45.0 + Phase * 45.0) * M_PI / 180.0 - M_PI / 2;
        QPolygonF Curve;
        // Twenty-five points at 7.5-degree steps, from pole to pole. Each meridian is projected as
        // a half ellipse whose horizontal radius is R * sin(Lon).
        for (int S = -12; S <= 12; ++S) {
            const double Phi = S * M_PI / 24;
            Curve << QPointF(C.x() + R * qCos(Phi) * qSin(Lon), C.y() - R * qSin(Phi));
        }
        P.drawPolyline(Curve);
    }
    return I;
}

QImage Rating(int Step) {
    QImage I = Canvas(100, 18);
    QPainter P(&I);
    Antialias(P);
    // Steps 0 to 3 are red, 4 to 6 amber and 7 to 10 green. Step 5 lights five amber cells and
    // leaves five faint ones; Step 0 lights none.
    const QColor On = Step <= 3 ? Red : Step <= 6 ? Amber : Green;
    P.setPen(Qt::NoPen);
    for (int K = 0; K < 10; ++K) {
        P.setBrush(K < Step ? On : QColor(255, 255, 255, 38));
        // The cells are 8 pixels square at a 10-pixel pitch, so ten of them fill the 100-pixel
        // width.
        P.drawRoundedRect(QRectF(1 + K * 10, 5, 8, 8), 2, 2);
    }
    return I;
}

using TIcon = std::function<void(QPainter &)>;

// Draw paints in the icon's pixel coordinates on a square antialiased canvas.
QImage Icon(int Size, const TIcon &Draw) {
    QImage I = Canvas(Size, Size);
    QPainter P(&I);
    Antialias(P);
    Draw(P);
    return I;
}

QPen Stroke(const QColor &C, double W = 1.8) {
    // Round caps and joins keep short strokes soft at icon sizes.
    return QPen(C, W, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// Draws a round badge in Colour with a slightly lighter rim.
void Badge(QPainter &P, const QColor &Colour, const QRectF &R = QRectF(2, 2, 18, 18)) {
    P.setPen(QPen(Colour.lighter(130), 1));
    P.setBrush(Colour);
    P.drawEllipse(R);
}

// Two lines go back from Tip at 2.6 radians, about 149 degrees, either side of AngleDeg. AngleDeg
// is the direction the arrow points in Qt's y-down coordinates, so 0 points right and 90 points
// down.
void Arrowhead(QPainter &P, QPointF Tip, double AngleDeg, double Len) {
    const double A = qDegreesToRadians(AngleDeg);
    P.drawLine(Tip, Tip + QPointF(qCos(A + 2.6) * Len, qSin(A + 2.6) * Len));
    P.drawLine(Tip, Tip + QPointF(qCos(A - 2.6) * Len, qSin(A - 2.6) * Len));
}

std::vector<std::pair<QString, QImage>> MenuIcons() {
    std::vector<std::pair<QString, QImage>> Out;
    // 0 "locale": the proxy list, a globe.
    Out.emplace_back("locale", Icon(22, [](QPainter &P) {
                         // Globe frames are 16 pixels; scaling to 20 and placing at 1,1 centres
                         // the globe in the 22-pixel icon.
                         const QImage G =
                             Globe(0.3, false).scaled(20, 20, Qt::KeepAspectRatio, Qt::SmoothTransformation);
                         P.drawImage(1, 1, G);
                     }));
    // 1 "fileshare": manage the list, a sheet with lines.
    Out.emplace_back("fileshare", Icon(22, [](QPainter &P) {
                         P.setPen(Stroke(Ink, 1.4));
                         P.setBrush(QColor(255, 255, 255, 30));
                         P.drawRoundedRect(QRectF(4.5, 2.5, 13, 17), 2, 2);
                         P.setPen(Stroke(Accent, 1.6));
                         for (double Y : {7.0, 11.0, 15.0})
                             P.drawLine(QPointF(7.5, Y), QPointF(14.5, Y));
                     }));
    // 2 "agt reload": switch, two turning arrows.
    Out.emplace_back("agt reload", Icon(22, [](QPainter &P) {
                         P.setPen(Stroke(Green, 2));
                         // Qt arc angles are in sixteenths of a degree, counter-clockwise from
                         // three o'clock. The two 150-degree arcs leave gaps from 180 to 210 and
                         // from 0 to 30 degrees, and the arrowheads sit at those gaps.
                         P.drawArc(QRectF(4, 4, 14, 14), 30 * 16, 150 * 16);
                         P.drawArc(QRectF(4, 4, 14, 14), 210 * 16, 150 * 16);
                         Arrowhead(P, QPointF(17.1, 7.5), 110, 4);
                         Arrowhead(P, QPointF(4.9, 14.5), -70, 4);
                     }));
    // 3 "x": delete, a red cross.
    Out.emplace_back("x", Icon(22, [](QPainter &P) {
                         Badge(P, Red);
                         P.setPen(Stroke(Qt::white, 2.2));
                         P.drawLine(QPointF(7.5, 7.5), QPointF(14.5, 14.5));
                         P.drawLine(QPointF(14.5, 7.5), QPointF(7.5, 14.5));
                     }));
    // 4 "cache": enable/disable, a power symbol.
    Out.emplace_back("cache", Icon(22, [](QPainter &P) {
                         P.setPen(Stroke(Amber, 2.2));
                         // Starting at 125 and spanning 290 degrees leaves a 70-degree gap at the
                         // top. The vertical stroke at x 11, the arc's centre, stands in that gap.
                         P.drawArc(QRectF(4, 4.5, 14, 14), 125 * 16, 290 * 16);
                         P.drawLine(QPointF(11, 3), QPointF(11, 10.5));
                     }));
    // 5 "agt update drivers": download, an arrow into a tray.
    Out.emplace_back(
        "agt update drivers", Icon(22, [](QPainter &P) {
            P.setPen(Stroke(Accent, 2.2));
            P.drawLine(QPointF(11, 3), QPointF(11, 13.5));
            // The head points down (90) just below the shaft's end at 13.5.
            Arrowhead(P, QPointF(11, 14), 90, 5);
            P.setPen(Stroke(Ink, 1.8));
            P.drawPolyline(QPolygonF({QPointF(4, 14), QPointF(4, 18.5), QPointF(18, 18.5), QPointF(18, 14)}));
        }));
    // 6 "agt action success": test, a check mark.
    Out.emplace_back("agt action success", Icon(22, [](QPainter &P) {
                         Badge(P, Green);
                         P.setPen(Stroke(Qt::white, 2.2));
                         P.drawPolyline(QPolygonF({QPointF(6.5, 11.5), QPointF(9.5, 14.5), QPointF(15.5, 7.5)}));
                     }));
    // 7 "package utilities": preferences, a gear.
    Out.emplace_back("package utilities", Icon(22, [](QPainter &P) {
                         P.setPen(Qt::NoPen);
                         P.setBrush(QColor(200, 208, 220));
                         P.translate(11, 11);
                         // Eight teeth at 45 degrees each turn the painter a full 360, so the body
                         // circle below is drawn unrotated around the same centre.
                         for (int K = 0; K < 8; ++K) {
                             P.drawRoundedRect(QRectF(-1.8, -9.5, 3.6, 5), 1, 1);
                             P.rotate(45);
                         }
                         P.drawEllipse(QPointF(0, 0), 6.5, 6.5);
                         // Clear mode sets the hub's pixels to transparent instead of painting
                         // over them, which opens a real hole in the gear.
                         P.setCompositionMode(QPainter::CompositionMode_Clear);
                         P.drawEllipse(QPointF(0, 0), 2.6, 2.6);
                     }));
    // 8 "agt login": about, an information badge.
    Out.emplace_back("agt login", Icon(22, [](QPainter &P) {
                         Badge(P, Accent);
                         P.setPen(Qt::NoPen);
                         P.setBrush(Qt::white);
                         P.drawEllipse(QPointF(11, 6.8), 1.5, 1.5);
                         // The dot above and the bar below form the letter i in white on the
                         // badge.
                         P.drawRoundedRect(QRectF(9.7, 9.3, 2.6, 7.5), 1, 1);
                     }));
    // 9 "exit": a door with an arrow leaving it.
    Out.emplace_back("exit", Icon(22, [](QPainter &P) {
                         P.setPen(Stroke(Ink, 1.6));
                         P.setBrush(QColor(255, 255, 255, 25));
                         // An open outline: the right side has a gap between y 6 and 16, through
                         // which the red arrow leaves.
                         P.drawPolyline(QPolygonF({QPointF(12, 6), QPointF(12, 3), QPointF(4, 3), QPointF(4, 19),
                                                   QPointF(12, 19), QPointF(12, 16)}));
                         P.setPen(Stroke(Red, 2.2));
                         P.drawLine(QPointF(8, 11), QPointF(18.5, 11));
                         Arrowhead(P, QPointF(19, 11), 0, 4.5);
                     }));
    return Out;
}

QImage PlusMinus(bool Plus) {
    return Icon(22, [Plus](QPainter &P) {
        // Unlike the other icons this is a light tile with dark strokes. The minus bar is always
        // drawn; Plus adds the vertical bar.
        P.setPen(QPen(QColor(120, 130, 145), 1));
        P.setBrush(QColor(245, 247, 250));
        P.drawRoundedRect(QRectF(3.5, 3.5, 15, 15), 3, 3);
        P.setPen(Stroke(Accent.darker(115), 2.2));
        P.drawLine(QPointF(7, 11), QPointF(15, 11));
        if (Plus)
            P.drawLine(QPointF(11, 7), QPointF(11, 15));
    });
}

// The no-country flag: a grey 16 x 11 flag, centred like the country flags, with a question mark.
QImage Unknown() {
    return Icon(20, [](QPainter &P) {
        P.setPen(QPen(QColor(110, 110, 110), 1));
        P.setBrush(QColor(200, 200, 200));
        // The 15 x 10 rectangle sits on half-pixel edges, and the 1-pixel pen adds half a pixel on
        // each side, so it covers 16 x 11 pixels.
        P.drawRect(QRectF(2.5, 4.5, 15, 10));
        P.setPen(Stroke(QColor(90, 90, 90), 1.5));
        QPainterPath Q;
        // Two curves form the hook of the question mark, and the dot is drawn below it.
        Q.moveTo(8.2, 7.6);
        Q.cubicTo(8.2, 5.9, 11.8, 5.9, 11.8, 7.8);
        Q.cubicTo(11.8, 9.2, 10, 9.2, 10, 10.8);
        P.drawPath(Q);
        P.setPen(Qt::NoPen);
        P.setBrush(QColor(90, 90, 90));
        P.drawEllipse(QPointF(10, 12.6), 0.9, 0.9);
    });
}

std::vector<std::pair<QString, QImage>> CheckerStates() {
    std::vector<std::pair<QString, QImage>> Out;
    Out.emplace_back("proxy-uknown", Icon(20, [](QPainter &P) {
                         // The state badges are 14 pixels across on a 20-pixel canvas, smaller
                         // than the 18-pixel default used by the menu icons.
                         Badge(P, QColor(140, 146, 156), QRectF(3, 3, 14, 14));
                         P.setPen(Qt::NoPen);
                         P.setBrush(Qt::white);
                         for (double X : {6.8, 10.0, 13.2})
                             P.drawEllipse(QPointF(X, 10), 1.2, 1.2);
                     }));
    Out.emplace_back("proxy-works", Icon(20, [](QPainter &P) {
                         Badge(P, Green, QRectF(3, 3, 14, 14));
                         P.setPen(Stroke(Qt::white, 2));
                         P.drawPolyline(QPolygonF({QPointF(6.5, 10.2), QPointF(9, 12.7), QPointF(13.5, 7.3)}));
                     }));
    Out.emplace_back("proxy-dead", Icon(20, [](QPainter &P) {
                         Badge(P, Red, QRectF(3, 3, 14, 14));
                         P.setPen(Stroke(Qt::white, 2));
                         P.drawLine(QPointF(7.3, 7.3), QPointF(12.7, 12.7));
                         P.drawLine(QPointF(12.7, 7.3), QPointF(7.3, 12.7));
                     }));
    return Out;
}

QImage Warning() {
    QImage I = Canvas(48, 40);
    QPainter P(&I);
    Antialias(P);
    P.setPen(QPen(Amber.darker(130), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    P.setBrush(Amber);
    // The triangle spans 40 pixels across the base and 34 in height within the 48 x 40 canvas.
    P.drawPolygon(QPolygonF({QPointF(24, 3), QPointF(44, 37), QPointF(4, 37)}));
    P.setPen(Qt::NoPen);
    P.setBrush(QColor(40, 32, 20));
    // The bar and the dot below it form the exclamation mark.
    P.drawRoundedRect(QRectF(22, 13, 4, 14), 2, 2);
    P.drawEllipse(QPointF(24, 31.5), 2.2, 2.2);
    return I;
}

// The application icon, for the launcher and the windows: the blue globe with a badge carrying
// the relay's arrow. Laid out on a 64-unit square; AppIcon paints it at any size, AppIconSvg
// writes the same shapes as SVG for the scalable icon, so both are one drawing.
struct TAppIconShapes {
    // All coordinates are in the 64-unit square. AppIcon scales them to pixels and AppIconSvg
    // writes them as they are, so a change here reaches both.
    QPointF GlobeCentre{29, 30};
    double GlobeR = 25;
    QPointF BadgeCentre{48, 48};
    double BadgeR = 13;
    // The arrow in the badge: a shaft and a head, as one open polyline each.
    QPolygonF Shaft = QPolygonF() << QPointF(41, 48) << QPointF(54, 48);
    // The head's tip at 54.5 lies just past the shaft's end at 54, so the round caps meet into one
    // point.
    QPolygonF Head = QPolygonF() << QPointF(49, 42.5) << QPointF(54.5, 48) << QPointF(49, 53.5);
};

QImage AppIcon(int Size) {
    const TAppIconShapes S;
    QImage I = Canvas(Size, Size);
    QPainter P(&I);
    Antialias(P);
    // E.g. Size 16 gives a scale of 0.25, so the globe radius 25 becomes 6.25 pixels; the pen
    // widths shrink with it.
    P.scale(Size / 64.0, Size / 64.0);
    const QPointF C = S.GlobeCentre;
    const double R = S.GlobeR;
    // Offset (-7, -8) and radius 1.3 R (32.5) appear again as the SVG gradient's cx, cy and r.
    QRadialGradient Sea(C + QPointF(-7, -8), R * 1.3);
    Sea.setColorAt(0, QColor(120, 185, 255));
    Sea.setColorAt(1, QColor(25, 85, 190));
    P.setPen(QPen(QColor(15, 55, 130), 2));
    P.setBrush(Sea);
    P.drawEllipse(C, R, R);
    P.setPen(QPen(QColor(225, 240, 255, 190), 2));
    P.setBrush(Qt::NoBrush);
    for (double Lat : {-0.5, 0.5}) {
        const double Half = R * qSqrt(1 - Lat * Lat);
        P.drawLine(QPointF(C.x() - Half, C.y() - R * Lat), QPointF(C.x() + Half, C.y() - R * Lat));
    }
    P.drawLine(QPointF(C.x() - R, C.y()), QPointF(C.x() + R, C.y()));
    // The ellipse, narrowed to R / sqrt(2) (about 17.68), stands for the two meridians at plus and
    // minus 45 degrees; the vertical line after it is the middle one.
    P.drawEllipse(C, R * M_SQRT1_2, R);
    P.drawLine(QPointF(C.x(), C.y() - R), QPointF(C.x(), C.y() + R));
    P.setPen(QPen(Qt::white, 2.5));
    P.setBrush(Accent.darker(115));
    // The badge is drawn after the globe, so it covers the globe's lower right.
    P.drawEllipse(S.BadgeCentre, S.BadgeR, S.BadgeR);
    P.setPen(QPen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    P.drawPolyline(S.Shaft);
    P.drawPolyline(S.Head);
    return I;
}

QString AppIconSvg() {
    const TAppIconShapes S;
    const QPointF C = S.GlobeCentre;
    const double R = S.GlobeR;
    // QString::number always writes a dot as the decimal separator, and two places keep the SVG
    // short.
    auto N = [](double V) { return QString::number(V, 'f', 2); };
    auto Points = [&N](const QPolygonF &Line) {
        QStringList Out;
        for (const QPointF &Pt : Line)
            Out << N(Pt.x()) + ',' + N(Pt.y());
        return Out.join(' ');
    };
    QString Lines;
    for (double Lat : {-0.5, 0.5}) {
        const double Half = R * qSqrt(1 - Lat * Lat);
        // %2 is used twice, so both ends share one y and the line is level.
        Lines += QString("<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\"/>")
                     .arg(N(C.x() - Half), N(C.y() - R * Lat), N(C.x() + Half));
    }
    Lines += QString("<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\"/>").arg(N(C.x() - R), N(C.y()), N(C.x() + R));
    Lines += QString("<ellipse cx=\"%1\" cy=\"%2\" rx=\"%3\" ry=\"%4\"/>").arg(N(C.x()), N(C.y()), N(R * M_SQRT1_2), N(R));
    Lines += QString("<line x1=\"%1\" y1=\"%2\" x2=\"%1\" y2=\"%3\"/>").arg(N(C.x()), N(C.y() - R), N(C.y() + R));
    const QColor Badge = Accent.darker(115);
    // The gradient colours and the wire opacity are written here as literals, apart from AppIcon's
    // colours; both places must change together for the two drawings to match.
    return QString("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\" viewBox=\"0 0 64 64\">\n"
                   "<defs><radialGradient id=\"sea\" gradientUnits=\"userSpaceOnUse\" cx=\"%1\" cy=\"%2\" r=\"%3\">"
                   "<stop offset=\"0\" stop-color=\"#78b9ff\"/><stop offset=\"1\" stop-color=\"#1955be\"/>"
                   "</radialGradient></defs>\n"
                   "<circle cx=\"%4\" cy=\"%5\" r=\"%6\" fill=\"url(#sea)\" stroke=\"#0f3782\" stroke-width=\"2\"/>\n"
                   "<g fill=\"none\" stroke=\"#e1f0ff\" stroke-opacity=\"0.75\" stroke-width=\"2\">%7</g>\n"
                   "<circle cx=\"%8\" cy=\"%9\" r=\"%10\" fill=\"%11\" stroke=\"#ffffff\" stroke-width=\"2.5\"/>\n"
                   "<g fill=\"none\" stroke=\"#ffffff\" stroke-width=\"3.5\" stroke-linecap=\"round\" "
                   "stroke-linejoin=\"round\"><polyline points=\"%12\"/><polyline points=\"%13\"/></g>\n"
                   "</svg>\n")
        .arg(N(C.x() - 7), N(C.y() - 8), N(R * 1.3), N(C.x()), N(C.y()), N(R), Lines, N(S.BadgeCentre.x()),
             N(S.BadgeCentre.y()))
        .arg(N(S.BadgeR), Badge.name(), Points(S.Shaft), Points(S.Head));
}

// Writes the icon theme tree under Root: hicolor/<n>x<n>/apps/<Id>.png and scalable/apps/<Id>.svg.
bool WriteAppIcons(const QDir &Root, const QString &Id, QJsonArray &Written, bool Json) {
    // Each size is painted afresh from the shapes rather than scaled from one large image.
    for (int Size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString Dir = Root.filePath(QString("hicolor/%1x%1/apps").arg(Size));
        const QString File = Dir + '/' + Id + ".png";
        const QImage Image = AppIcon(Size);
        // The first failure returns false and main exits with 1; the files already written stay.
        if (!QDir().mkpath(Dir) || !Image.save(File, "PNG")) {
            std::fprintf(stderr, "make-skin: cannot write %s\n", qPrintable(File));
            return false;
        }
        if (Json)
            Written.append(QJsonObject{{"name", Id}, {"file", File}, {"width", Size}, {"height", Size}});
        else
            std::printf("%s %dx%d\n", qPrintable(File), Size, Size);
    }
    const QString Dir = Root.filePath("hicolor/scalable/apps");
    const QString File = Dir + '/' + Id + ".svg";
    QFile Svg(File);
    // The SVG is listed at 64 x 64, the size of its viewBox.
    if (!QDir().mkpath(Dir) || !Svg.open(QIODevice::WriteOnly) || Svg.write(AppIconSvg().toUtf8()) < 0) {
        std::fprintf(stderr, "make-skin: cannot write %s\n", qPrintable(File));
        return false;
    }
    if (Json)
        Written.append(QJsonObject{{"name", Id}, {"file", File}, {"width", 64}, {"height", 64}});
    else
        std::printf("%s scalable\n", qPrintable(File));
    return true;
}

} // namespace

int main(int argc, char **argv) {
    // The offscreen platform lets it run without a display; a platform the user has already chosen
    // is left alone.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication App(argc, argv);
    QCommandLineParser Parser;
    Parser.setApplicationDescription("Draws the menu skin, icons, rating bars and globe frames as PNG files.");
    Parser.addHelpOption();
    Parser.addOption({"json", "Print the written files as JSON instead of one line each."});
    Parser.addOption({"icons", "Also write the application icon as a hicolor icon theme tree into <dir>.", "dir"});
    Parser.addPositionalArgument("dir", "Folder to write the PNG files into.");
    Parser.process(App);
    if (Parser.positionalArguments().size() != 1) {
        std::fprintf(stderr, "make-skin: give exactly one output folder (see --help)\n");
        // Exit code 2 is for wrong usage; write failures return 1.
        return 2;
    }
    const QDir Dir(Parser.positionalArguments().first());
    if (!QDir().mkpath(Dir.path())) {
        std::fprintf(stderr, "make-skin: cannot make folder %s\n", qPrintable(Dir.path()));
        return 1;
    }

    std::vector<std::pair<QString, QImage>> All;
    All.emplace_back("WINDOW_FRAME", WindowFrame());
    All.emplace_back("SCROLLBAR_BUTTON_UP", ScrollButton(true));
    All.emplace_back("SCROLLBAR_BUTTON_DOWN", ScrollButton(false));
    All.emplace_back("SCROLLBAR_ELEVATOR", ScrollElevator());
    All.emplace_back("SCROLLBAR_BACKGROUND", ScrollBackground());
    All.emplace_back("MENU_ARROR", MenuArrow());
    All.emplace_back("MENU_ITEM", MenuItem());
    All.emplace_back("MENU_SEPARATOR", MenuSeparator());
    for (auto &I : MenuIcons())
        All.push_back(I);
    // Eleven bars, rating-0 to rating-10.
    for (int Step = 0; Step <= 10; ++Step)
        All.emplace_back(QString("rating-%1").arg(Step), Rating(Step));
    for (int Frame = 0; Frame < 20; ++Frame)
        All.emplace_back(QString("globe-%1").arg(Frame), Globe(Frame / 20.0, false));
    All.emplace_back("globe-stopped", Globe(0, true));
    All.emplace_back("plus", PlusMinus(true));
    All.emplace_back("minus", PlusMinus(false));
    All.emplace_back("unknown", Unknown());
    for (auto &I : CheckerStates())
        All.push_back(I);
    All.emplace_back("warning", Warning());

    QJsonArray Written;
    // The icon theme is written first, so a failure there ends the run before any skin file is
    // written.
    if (Parser.isSet("icons") &&
        !WriteAppIcons(QDir(Parser.value("icons")), "org.relayvane.Relayvane", Written, Parser.isSet("json")))
        return 1;
    for (const auto &[Name, Image] : All) {
        // File names carry no spaces; the resource keeps the name with them (see CMakeLists.txt).
        const QString File = Dir.filePath(QString(Name).replace(' ', '_') + ".png");
        if (!Image.save(File, "PNG")) {
            std::fprintf(stderr, "make-skin: cannot write %s\n", qPrintable(File));
            return 1;
        }
        if (Parser.isSet("json"))
            Written.append(
                QJsonObject{{"name", Name}, {"file", File}, {"width", Image.width()}, {"height", Image.height()}});
        else
            std::printf("%s %dx%d\n", qPrintable(File), Image.width(), Image.height());
    }
    if (Parser.isSet("json"))
        std::printf("%s\n", QJsonDocument(QJsonObject{{"files", Written}}).toJson(QJsonDocument::Compact).constData());
    return 0;
}
