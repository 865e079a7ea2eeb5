/*
 * Paints the installer window's own widgets and keeps the little state each one needs for that.
 * Setters store a value and call update(); the paint events then draw the whole widget from the
 * stored state, with the canvas, the bar and the stage nodes in coordinates flipped to bottom-up.
 * The progress bar also moves by itself: a single-shot timer calls tick(), which takes the steps
 * due by the clock and arms the timer again. A label works out its shortened text from its present
 * width, so a resize also renews its tooltip.
 */
#include "views.hpp"

#include <QEnterEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextDocument>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "theme.hpp"

namespace talvermin::qt {
namespace {

// Views draw in bottom-up coordinates, as their layouts are given.
void flipToBottomUp(QPainter& painter, double height) {
    // A point y above the bottom lands at height - y: with a height of 100, y = 30 is drawn at 70.
    // Text would come out mirrored under this, so the stage strip restores the painter before it
    // draws its titles.
    painter.translate(0, height);
    painter.scale(1, -1);
}

// Each radius is held to half its side, so a large radius gives round ends, and to at least zero,
// for a rectangle that its insets have made negative.
QPainterPath roundedRect(const QRectF& rect, double radius) {
    QPainterPath path;
    const double rx = std::min(radius, rect.width() / 2), ry = std::min(radius, rect.height() / 2);
    path.addRoundedRect(rect, std::max(rx, 0.0), std::max(ry, 0.0));
    return path;
}

// A new QPen has square caps and bevel joins. Flat caps end a line exactly at its points, and
// miter joins keep corners sharp.
QPen pen(const QColor& colour, double width, Qt::PenCapStyle cap = Qt::FlatCap, Qt::PenJoinStyle join = Qt::MiterJoin) {
    QPen result(colour, width);
    result.setCapStyle(cap);
    result.setJoinStyle(join);
    return result;
}

} // namespace

// The radius shrinks by the inset so that the ring stays parallel to the control's own corners.
// With the default inset of 2.25 and a pen of 1.5, the ring covers the band from 1.5 to 3 points
// inside the bounds.
void drawFocusRing(QPainter& painter, const QRectF& bounds, double radius, WindowLook look, double inset) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.strokePath(roundedRect(bounds.adjusted(inset, inset, -inset, -inset), std::max(radius - inset, 0.0)),
                       pen(Theme::at(Theme::lightAccent(look), 0.95), 1.5));
    painter.restore();
}

// ---- canvas ----

RororizoCanvasView::RororizoCanvasView(QWidget* parent, WindowLook look) : QWidget(parent), look_(look) {}

void RororizoCanvasView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double W = width(), H = height();
    flipToBottomUp(painter, H);

    // In flipped coordinates (0, H) is the top left corner, so the gradient runs from there to the
    // bottom right.
    QLinearGradient background(QPointF(0, H), QPointF(W, 0));
    background.setColorAt(0, look_ == WindowLook::edge ? Theme::edgeCanvasTop : Theme::canvasTop);
    background.setColorAt(0.52, Theme::canvasMid);
    background.setColorAt(1, Theme::canvasBottom);
    painter.fillRect(QRectF(0, 0, W, H), background);

    // The 1-point grid lines centred on half points cover whole pixel rows and columns: filled
    // as one shape (crossings painted once), they cost far less than an antialiased stroke.
    QPainterPath grid;
    // Under the default odd-even rule the crossings, covered by two rectangles, would be left as
    // holes.
    grid.setFillRule(Qt::WindingFill);
    for (double x = 24; x < W; x += 24) grid.addRect(QRectF(x, 0, 1, H));
    for (double y = 24; y < H; y += 24) grid.addRect(QRectF(0, y, W, 1));
    painter.fillPath(grid, Theme::at(Theme::white, 0.028));

    // Past the radius of 240 the gradient goes on with its last colour, so the whole canvas can be
    // filled with it.
    QRadialGradient glow(QPointF(W / 2, H - 22), 240);
    glow.setColorAt(0, Theme::at(Theme::accent(look_), 0.18));
    glow.setColorAt(0.52, Theme::at(Theme::emerald, 0.04));
    glow.setColorAt(1, Theme::clear);
    painter.fillRect(QRectF(0, 0, W, H), glow);

    // Both ends have zero opacity, so the line fades out towards its limits, 70 points in from
    // each side, instead of stopping sharply.
    QLinearGradient hairline(QPointF(70, H - 1), QPointF(W - 70, H - 1));
    if (look_ == WindowLook::edge) {
        hairline.setColorAt(0, Theme::at(Theme::emerald, 0));
        hairline.setColorAt(0.32, Theme::at(Theme::emeraldBright, 0.75));
        hairline.setColorAt(0.68, Theme::at(Theme::amberBright, 0.95));
        hairline.setColorAt(1, Theme::at(Theme::amber, 0));
    } else {
        hairline.setColorAt(0, Theme::at(Theme::emerald, 0));
        hairline.setColorAt(0.5, Theme::at(Theme::emeraldBright, 0.9));
        hairline.setColorAt(1, Theme::at(Theme::emerald, 0));
    }
    painter.save();
    painter.setClipRect(QRectF(70, H - 2, W - 140, 2));
    painter.fillRect(QRectF(70, H - 2, W - 140, 2), hairline);
    painter.restore();

    painter.save();
    // Three corners get a bracket: top right, bottom left and bottom right. Each moveTo starts a
    // separate piece, so no line joins one corner to the next.
    QPainterPath brackets;
    brackets.moveTo(W - 25, H - 14);
    brackets.lineTo(W - 14, H - 14);
    brackets.lineTo(W - 14, H - 25);
    brackets.moveTo(14, 25);
    brackets.lineTo(14, 14);
    brackets.lineTo(25, 14);
    brackets.moveTo(W - 25, 14);
    brackets.lineTo(W - 14, 14);
    brackets.lineTo(W - 14, 25);
    painter.setPen(pen(look_ == WindowLook::edge ? Theme::at(Theme::amberBright, 0.26) : Theme::at(Theme::white, 0.15), 1.25));
    painter.drawPath(brackets);
    painter.restore();
}

// ---- progress bar ----

RororizoProgressBar::RororizoProgressBar(QWidget* parent, WindowLook look) : QWidget(parent), look_(look) {
    setAccessibleName("Installation progress");
    // isIndeterminate_ starts as true, so the timer must run from the beginning to match it.
    startAnimation();
}

// Does nothing while a timer exists, so asking again for a running sweep does not make it jump.
// phase_ is kept from the last sweep; only the start time and the count of steps begin anew,
// always together.
void RororizoProgressBar::startAnimation() {
    if (animTimer_) return;
    animTimer_ = new QTimer(this); // owned by the bar: never outlives it
    // tick() works out each wait afresh, so the timer fires once per start. The precise type stops
    // Qt from shifting a wait of about 17 ms to group it with other timers.
    animTimer_->setSingleShot(true);
    animTimer_->setTimerType(Qt::PreciseTimer);
    connect(animTimer_, &QTimer::timeout, this, &RororizoProgressBar::tick);
    sweepStart_ = clock_();
    stepsTaken_ = 0;
    tick();
}

// The null pointer is what isAnimating() and tick() go by. Deleting the timer also drops its
// connection, so no further timeout arrives.
void RororizoProgressBar::stopAnimation() {
    delete animTimer_;
    animTimer_ = nullptr;
}

// The new clock is read at once, so it must be callable. Start and count are renewed with it
// because times from two clocks cannot be compared; phase_ stays, and the block goes on from where
// it is.
void RororizoProgressBar::setClock(Clock clock) {
    clock_ = std::move(clock);
    sweepStart_ = clock_();
    stepsTaken_ = 0;
}

void RororizoProgressBar::step() {
    const double next = phase_ + 0.022;
    phase_ = next > 1.35 ? -0.35 : next;
    update();
}

// Steps are counted from sweepStart_, not one per timeout, so the rounding of single waits does
// not add up to a drift.
void RororizoProgressBar::tick() {
    using Seconds = std::chrono::duration<double>;
    const double elapsed = std::chrono::duration_cast<Seconds>(clock_() - sweepStart_).count();
    const auto due = static_cast<long long>(std::floor(elapsed * stepsPerSecond));
    // A late tick takes every step it missed. From a wrap on, every 78 steps come back to the
    // same place, so a long delay costs no more than one cycle of steps.
    for (long long missing = due - stepsTaken_; missing > 0; --missing) {
        step();
        // The equality is exact because step() assigns this same constant when it wraps. The + 1
        // makes up for the loop's own decrement. With 600 steps due from phase 0, the 62nd wraps
        // with 538 left; 538 % 78 is 70, so 70 more are taken. The 78 follows from the numbers in
        // step() and must change with them.
        if (phase_ == -0.35) missing = (missing - 1) % 78 + 1;
    }
    // Skipped cycles count as taken too. The count never goes down, so a clock that reads earlier
    // than before repeats no step.
    stepsTaken_ = std::max(stepsTaken_, due);
    // tick() is public and can be called on a bar at rest, which has no timer to arm.
    if (!animTimer_) return;
    // The wait is rounded up so that the timer does not fire just before the step is due: at 0 s
    // the next step is 16.67 ms away, which gives 17.
    const double untilNext = (double(stepsTaken_ + 1) / stepsPerSecond - elapsed) * 1000;
    animTimer_->start(std::max(1, int(std::ceil(untilNext))));
}

// Turning the sweep off shows the last progress_ again, as a determinate bar.
void RororizoProgressBar::setIndeterminate(bool on) {
    isFailed_ = false;
    isIndeterminate_ = on;
    if (on) startAnimation();
    else stopAnimation();
    update();
}

void RororizoProgressBar::setProgress(double fraction) {
    isFailed_ = false;
    isIndeterminate_ = false;
    stopAnimation();
    progress_ = std::clamp(fraction, 0.0, 1.0);
    // Clamp lets a NaN through, since both of its comparisons are false, and a NaN would reach the
    // fill's width.
    if (fraction != fraction) progress_ = 0; // not a number
    update();
}

// progress_ is kept, so the failed bar still shows how far the work had come.
void RororizoProgressBar::setFailed() {
    isFailed_ = true;
    isIndeterminate_ = false;
    stopAnimation();
    update();
}

void RororizoProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double W = width(), H = height(), r = H / 2;
    flipToBottomUp(painter, H);

    // Inset by half of the 1-point outline, so that the stroke stays inside the widget.
    const auto track = roundedRect(QRectF(0.5, 0.5, W - 1, H - 1), r);
    painter.save();
    painter.fillPath(track, Theme::trackFill);
    painter.strokePath(track, pen(Theme::at(Theme::white, 0.1), 1));
    painter.restore();

    if (isFailed_) {
        // At least 12% is filled, so a failure before any progress is still visible: a bar 400
        // wide shows 48 points at 0 and 160 at 0.4.
        const double w = W * std::max(0.12, progress_);
        painter.save();
        painter.fillPath(roundedRect(QRectF(1, 1, std::max(w, H), H - 2), r), Theme::at(Theme::danger, 0.75));
        painter.restore();
        return;
    }
    QRectF fill;
    if (isIndeterminate_) {
        fill = QRectF(W * phase_, 1, W * 0.3, H - 2);
    } else {
        double width = (W - 2) * progress_;
        // A fill narrower than the bar's height could not have full round ends, so any progress
        // above zero starts at that width. Zero stays empty and returns below.
        if (progress_ > 0) width = std::max(width, H);
        fill = QRectF(1, 1, width, H - 2);
    }
    if (fill.width() <= 0) return;

    painter.save();
    // The fill's own shape rounds its ends, and the track's shape cuts off what reaches past the
    // bar while the block sweeps in or out.
    painter.setClipPath(roundedRect(QRectF(1, 1, W - 2, H - 2), r).intersected(roundedRect(fill, r)));
    QLinearGradient gradient(QPointF(fill.left(), fill.center().y()), QPointF(fill.right(), fill.center().y()));
    gradient.setColorAt(0, Theme::emeraldDeep);
    gradient.setColorAt(0.55, Theme::accent(look_));
    gradient.setColorAt(1, Theme::lightAccent(look_));
    painter.fillRect(fill, gradient);
    // Under the flip, bottom() is the upper edge on screen, so this light strip lies near the top
    // of the fill.
    painter.fillRect(QRectF(fill.left(), fill.bottom() - 2.5, fill.width(), 1.5), Theme::at(Theme::white, 0.22));
    painter.restore();
}

// ---- pipeline strip ----

PipelineStepView::PipelineStepView(QWidget* parent, WindowLook look) : QWidget(parent), look_(look) {
    setAccessibleName("Installation stages");
}

void PipelineStepView::setStage(InstallStage stage, bool failed) {
    currentStage_ = stage;
    failed_ = failed;
    setAccessibleDescription(QString("%1%2").arg(QString::fromUtf8(title(stage).data(), int(title(stage).size())),
                                                 failed ? " (failed)" : ""));
    update();
}

void PipelineStepView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const double W = width(), H = height(), s = W * 0.25, cy = H / 2;
    enum class Class { done, current, failed, pending };

    for (int i = 0; i < 4; ++i) {
        // The index is compared with the stage's enum value, so allInstallStages must list the
        // stages in the order of their values, from 0.
        const auto stage = allInstallStages[i];
        const int current = static_cast<int>(currentStage_);
        // After a failure the stages before the current one are drawn as pending, not as done.
        const Class kind = failed_ ? (i == current ? Class::failed : Class::pending)
                                   : (i < current ? Class::done : i == current ? Class::current : Class::pending);
        const double x = 14 + i * s;
        const QRectF box(x - 6.5, cy - 6.5, 13, 13);

        const bool strong = kind == Class::current || kind == Class::failed;
        const TextStyle style{FontKind::monospaced, 10.5, strong ? QFont::DemiBold : QFont::Medium};
        const QColor titleColour = kind == Class::done      ? Theme::at(Theme::emeraldLight, 0.9)
                                   : kind == Class::current ? Theme::textPrimary
                                   : kind == Class::failed  ? Theme::danger
                                                            : Theme::textMuted;
        const QString text = QString::fromUtf8(title(stage).data(), int(title(stage).size())).toUpper();
        const double tw = textAdvance(style, text);

        painter.save();
        // The flip is made and undone for each stage; left in place, the next one would turn the
        // drawing back.
        flipToBottomUp(painter, H);
        if (i < 3) {
            // The connector runs from 10 points after the title to 8 before the next node's
            // circle. With W = 560 and a first title 50 wide, it goes from 86 to 139.5; a title
            // that leaves no room gets no line.
            const double x0 = x + 12 + tw + 10, x1 = 14 + (i + 1) * s - 14.5;
            if (x1 > x0) {
                painter.setPen(pen(kind == Class::done ? Theme::at(Theme::emerald, 0.55) : Theme::at(Theme::white, 0.11), 1.25));
                painter.drawLine(QPointF(x0, cy), QPointF(x1, cy));
            }
        }
        painter.setBrush(Qt::NoBrush);
        if (kind == Class::done) {
            QPainterPath circle;
            circle.addEllipse(box);
            painter.fillPath(circle, Theme::at(Theme::emerald, 0.22));
            painter.strokePath(circle, pen(Theme::emeraldBright, 1.2));
            QPainterPath check;
            check.moveTo(x - 3, cy - 0.3);
            check.lineTo(x - 0.8, cy - 2.6);
            check.lineTo(x + 3.2, cy + 2.5);
            painter.strokePath(check, pen(Theme::emeraldLight, 1.5, Qt::RoundCap, Qt::RoundJoin));
        } else if (kind == Class::current || kind == Class::failed) {
            const QColor c = kind == Class::failed ? Theme::danger : Theme::brightAccent(look_);
            QPainterPath halo, core, ring;
            halo.addEllipse(box.adjusted(-2, -2, 2, 2));
            core.addEllipse(box.adjusted(2.2, 2.2, -2.2, -2.2));
            ring.addEllipse(box);
            painter.fillPath(halo, Theme::at(c, 0.2));
            painter.fillPath(core, c);
            painter.strokePath(ring, pen(Theme::at(c, 0.85), 1.1));
        } else {
            QPainterPath ring;
            ring.addEllipse(box);
            painter.strokePath(ring, pen(Theme::at(Theme::white, 0.2), 1.1));
        }
        painter.restore();

        // Text is drawn upright, its line box centred on the nodes.
        const auto metrics = lineMetrics(style);
        painter.setPen(titleColour);
        // Half of ascent minus descent puts the line box's middle on the node: with 10 and 3 the
        // baseline lies 3.5 below the centre, and the box reaches 6.5 to either side.
        drawText(painter, style, QPointF(x + 12, H - cy + (metrics.ascent - metrics.descent) / 2), text);
    }
}

// ---- button ----

RororizoButton::RororizoButton(QWidget* parent, const QString& title, ButtonRole role, WindowLook look)
    : QPushButton(parent), role_(role), look_(look) {
    setTitle(title);
    setFlat(true);
    setFocusPolicy(Qt::TabFocus); // reachable with Tab; a click does not move the focus
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

void RororizoButton::setTitle(const QString& title) {
    // QPushButton takes a single ampersand as a mnemonic marker and a double one as the character,
    // so "Close & Install" is stored with two.
    setText(QString(title).replace('&', "&&"));
    setAccessibleName(title);
}

// Undoes the doubling of setTitle(), so it gives back the title as it was passed.
QString RororizoButton::title() const { return QString(text()).replace("&&", "&"); }

void RororizoButton::setVisible(bool visible) {
    // This has to come before the base call: hiding a focused widget makes Qt move the focus on,
    // and hasFocus() would then be false.
    if (!visible && hasFocus() && window() != this) window()->setFocus(Qt::OtherFocusReason);
    QPushButton::setVisible(visible);
}

RororizoButton::Look RororizoButton::look() const {
    if (role_ == ButtonRole::primary) {
        return {Theme::at(Theme::accent(look_), hovered_ ? 0.32 : 0.2), Theme::at(Theme::brightAccent(look_), 0.65),
                Theme::lightAccent(look_), 1.1};
    }
    return {Theme::at(Theme::white, hovered_ ? 0.11 : 0.06), Theme::at(Theme::white, hovered_ ? 0.24 : 0.14),
            Theme::at(Theme::textPrimary, isEnabled() ? 0.92 : 0.45), 1.0};
}

void RororizoButton::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}

void RororizoButton::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

void RororizoButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto style = look();
    const QRectF bounds(rect());
    // Half the border's width, so that the outline falls wholly inside the button.
    const auto inset = style.borderWidth / 2;
    const auto shape = roundedRect(bounds.adjusted(inset, inset, -inset, -inset), 7);
    painter.fillPath(shape, style.background);
    painter.strokePath(shape, pen(style.border, style.borderWidth));
    if (hasFocus()) drawFocusRing(painter, bounds, 7, look_);
    painter.setPen(style.title);
    // title() is drawn, not text(), which holds the doubled ampersands.
    drawText(painter, titleStyle, bounds, Qt::AlignHCenter, title());
}

// ---- label ----

void useWindowLookForToolTips() {
    // Starting from the present palette leaves all roles not set here as they are.
    QPalette palette = QToolTip::palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::ToolTipBase, Theme::canvasMid);
        palette.setColor(group, QPalette::ToolTipText, Theme::textPrimary);
        palette.setColor(group, QPalette::Window, Theme::canvasMid);
        palette.setColor(group, QPalette::WindowText, Theme::textPrimary);
    }
    QToolTip::setPalette(palette);
    QFont font(faces().system);
    font.setPixelSize(11);
    QToolTip::setFont(font);
}

QString plainToolTip(const QString& text) {
    // Qt takes a tip that looks like markup for markup; a name such as "<img src=...>" is text.
    if (!Qt::mightBeRichText(text)) return text;
    // The paragraph element makes Qt read the result as rich text, which turns the escaped
    // characters back into the original ones; the pre style keeps runs of spaces and adds no line
    // breaks.
    return "<p style='white-space:pre'>" + text.toHtmlEscaped() + "</p>";
}

TextLabel::TextLabel(QWidget* parent, TextStyle style, QColor colour, Qt::Alignment alignment, bool elideMiddle)
    : QWidget(parent), style_(style), colour_(std::move(colour)), alignment_(alignment), elide_(elideMiddle) {}

// text_ must be set before updateToolTip(), which compares it with the shortened form.
void TextLabel::setText(const QString& text) {
    text_ = text;
    setAccessibleName(text);
    setAccessibleDescription(text);
    updateToolTip();
    update();
}

void TextLabel::setColour(const QColor& colour) {
    colour_ = colour;
    update();
}

QString TextLabel::shownText() const {
    if (!elide_) return text_;
    return insideAddress_ ? elidedInsideAddress(style_, text_, width()) : elidedInMiddle(style_, text_, width());
}

// The other way of shortening can change whether and where the text is cut, so the tooltip is
// worked out again.
void TextLabel::setShortenedInsideAddress(bool insideAddress) {
    insideAddress_ = insideAddress;
    updateToolTip();
    update();
}

// A text that fits, or a label that does not shorten, gets an empty tooltip, which also clears an
// earlier one.
void TextLabel::updateToolTip() { setToolTip(elide_ && shownText() != text_ ? plainToolTip(text_) : QString()); }

// shownText() depends on the width, so a text that fitted before may now be cut, or the reverse.
void TextLabel::resizeEvent(QResizeEvent* event) {
    updateToolTip();
    QWidget::resizeEvent(event);
}

void TextLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // drawText() takes no colour of its own; the pen carries it.
    painter.setPen(colour_);
    drawText(painter, style_, QRectF(rect()), alignment_, shownText());
}

} // namespace talvermin::qt
