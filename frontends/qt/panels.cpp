/*
 * Custom-painted widgets that draw themselves from values fixed at construction. Sizes are in
 * logical pixels, and text goes through the measuring and drawing functions of typography, so a
 * width measured here matches what is painted. The pill badge is put together from a Panel and a
 * TextLabel child. Hover and focus are read at paint time instead of being stored.
 */
#include "panels.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "theme.hpp"

namespace talvermin::qt {

RunsLabel::RunsLabel(QWidget* parent, std::vector<Run> runs) : QWidget(parent), runs_(std::move(runs)) {
    QString all;
    for (const auto& run : runs_) all += run.text;
    // The text is only painted, so the joined runs are given to screen readers as the name.
    setAccessibleName(all);
}

double RunsLabel::fittedWidth() const {
    double width = 0;
    for (const auto& run : runs_) width += textAdvance(run.style, run.text);
    return width;
}

void RunsLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    double x = 0;
    for (const auto& run : runs_) {
        painter.setPen(run.colour);
        // Each run starts where the advances of those before it end, the same sum fittedWidth()
        // takes, so a widget that wide holds them all.
        drawText(painter, run.style, QRectF(x, 0, width() - x, height()), Qt::AlignLeft, run.text);
        x += textAdvance(run.style, run.text);
    }
}

Panel::Panel(QWidget* parent, double radius, QColor fill, double borderWidth, QColor border)
    : QWidget(parent), radius_(radius), fill_(std::move(fill)), borderWidth_(borderWidth), border_(std::move(border)) {}

void Panel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A stroke is centred on its path, so half of it would fall outside the widget and be clipped:
    // a border of 1.1 needs an inset of 0.55.
    const double inset = borderWidth_ / 2;
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), radius_, radius_);
    painter.fillPath(shape, fill_);
    if (borderWidth_ > 0) painter.strokePath(shape, QPen(border_, borderWidth_));
}

QWidget* makePillBadge(QWidget* parent, const QString& text, const QColor& fill, const QColor& stroke,
                       const QColor& textColour) {
    const TextStyle style{FontKind::monospaced, 10.5, QFont::Bold};
    // Eight points of room on each side: an advance of 30.2 gives 31 + 16 = 47, and short text
    // gets 40.
    const int width = std::max(int(std::ceil(textAdvance(style, text))) + 16, 40);
    auto* badge = new Panel(parent, 5.5, fill, 1.1, stroke);
    badge->resize(width, 21);
    badge->setAccessibleName(text);
    auto* label = new TextLabel(badge, style, textColour, Qt::AlignHCenter);
    label->setText(text);
    // The bottom-up frame leaves 3 points below and 21 - 3 - 15 = 3 above, so the label is centred
    // in height.
    label->setGeometry(frameInParent(21, 0, 3, width, 15));
    return badge;
}

WindowControlButton::WindowControlButton(QWidget* parent, Kind kind, WindowLook look)
    : QAbstractButton(parent), kind_(kind), look_(look) {
    setAccessibleName(kind == Kind::close ? "Close" : "Minimise");
    setToolTip(accessibleName());
    setFocusPolicy(Qt::TabFocus);
    // Makes Qt repaint when the pointer enters or leaves, which paintEvent() needs because it
    // reads underMouse().
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
}

void WindowControlButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Coloured under the pointer; the keyboard focus shows as a ring around it.
    const bool hot = underMouse();
    const QRectF circle = QRectF(rect()).adjusted(3, 3, -3, -3);
    const QColor fill = kind_ == Kind::close ? (hot ? Theme::at(Theme::danger, 0.85) : Theme::at(Theme::white, 0.16))
                                             : (hot ? Theme::at(Theme::amberBright, 0.8) : Theme::at(Theme::white, 0.16));
    painter.setPen(QPen(Theme::at(Theme::white, 0.22), 1));
    painter.setBrush(fill);
    painter.drawEllipse(circle);
    if (hasFocus()) drawFocusRing(painter, QRectF(rect()), width() / 2.0, look_, 0.75);
    // The cross or dash shows only under the pointer or with the keyboard focus; at rest the
    // button is a plain circle.
    if (!hot && !hasFocus()) return;
    painter.setPen(QPen(Theme::at(Theme::canvasBottom, 0.9), 1.3, Qt::SolidLine, Qt::RoundCap));
    const QPointF c = circle.center();
    if (kind_ == Kind::close) {
        painter.drawLine(c + QPointF(-2.5, -2.5), c + QPointF(2.5, 2.5));
        painter.drawLine(c + QPointF(-2.5, 2.5), c + QPointF(2.5, -2.5));
    } else {
        painter.drawLine(c + QPointF(-3, 0), c + QPointF(3, 0));
    }
}

void DraggableCanvas::mousePressEvent(QMouseEvent* event) {
    // The native window handle is null until the window has been created. The window system
    // carries out the rest of the drag, so no move events are handled here.
    if (event->button() == Qt::LeftButton && window()->windowHandle()) window()->windowHandle()->startSystemMove();
}

namespace {
constexpr double badgeSide = 20, badgeOverhang = 6;
constexpr TextStyle badgeStyle{FontKind::system, 13, QFont::Bold};
} // namespace

IconCard::IconCard(QWidget* parent, WindowLook look, Shape shape, QIcon icon, bool critical)
    : QWidget(parent), look_(look), shape_(shape), icon_(std::move(icon)), critical_(critical) {
    // The badge's stroke reaches a point past its circle.
    const int side = int(std::ceil(shape.side + (critical ? badgeOverhang + 2 : 0)));
    // The widget clips its painting, so it must hold the badge too: a card of side 64 gives 64, or
    // 64 + 6 + 2 = 72 when critical.
    resize(side, side);
}

void IconCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF card(0, 0, shape_.side, shape_.side);
    QPainterPath cardShape;
    cardShape.addRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), shape_.radius, shape_.radius);
    painter.fillPath(cardShape, Theme::cardFill);
    painter.strokePath(cardShape, QPen(Theme::at(Theme::brightAccent(look_), 0.26), 1));
    const double inset = shape_.iconInset;
    const QRectF icon = card.adjusted(inset, inset, -inset, -inset);
    // Asked for at the screen's pixel ratio to stay sharp; the source rectangle below is in the
    // pixmap's own pixels, the target in logical ones.
    const auto pixmap = icon_.pixmap(icon.size().toSize(), devicePixelRatioF());
    if (!pixmap.isNull()) painter.drawPixmap(icon, pixmap, QRectF(pixmap.rect()));
    if (critical_) {
        // With a side of 64 the badge runs from 50 to 70 both ways, and its stroke of 2 ends at
        // 71, inside the 72 of the widget.
        const QRectF badge(card.right() + badgeOverhang - badgeSide, card.bottom() + badgeOverhang - badgeSide,
                           badgeSide, badgeSide);
        QPainterPath circle;
        circle.addEllipse(badge);
        painter.fillPath(circle, Theme::danger);
        painter.strokePath(circle, QPen(Theme::canvasBottom, 2));
        painter.setPen(Theme::canvasBottom);
        drawText(painter, badgeStyle, badge, Qt::AlignHCenter, "!");
    }
}

} // namespace talvermin::qt
