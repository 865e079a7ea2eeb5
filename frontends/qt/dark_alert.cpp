/*
 * A modal, frameless alert that paints its own texts and reports which button ended it. The body
 * canvas draws the message, the informative text and the detail lines, while the dialog places the
 * buttons below them. Buttons and details are meant to be added first, since sizes are worked out
 * only when the alert goes from hidden to shown. A click goes through finish(), which records the
 * button and then closes the dialog; a dismissal without a click goes through reject(), which
 * records the cancel button if there is one.
 */
#include "dark_alert.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "panels.hpp"
#include "theme.hpp"

namespace talvermin::qt {
namespace {

constexpr double alertWidth = 420, margin = 20, iconSide = 56, textLeft = 92;
// 420 - 92 - 20 leaves 308 for the texts. Measuring and painting must both wrap at this width, or
// the buttons would no longer sit below the last line.
constexpr double textWidth = alertWidth - textLeft - margin;
constexpr double buttonHeight = 28, buttonGap = 8, minimumButtonWidth = 88;
constexpr TextStyle messageStyle{FontKind::system, 13, QFont::DemiBold};
constexpr TextStyle informativeStyle{FontKind::system, 12, QFont::Normal};

} // namespace

// The canvas with a hairline edge, the icon card and the two texts; dragged by its background,
// like the window.
class DarkAlert::Body : public DraggableCanvas {
public:
    Body(QWidget* parent, Style style, QString message, QString informative, WindowLook look, QIcon icon)
        : DraggableCanvas(parent, look), message_(std::move(message)), informative_(std::move(informative)) {
        auto* card = new IconCard(this, look, {iconSide, 13, 6}, std::move(icon), style == Style::critical);
        card->move(int(margin), int(margin));
    }

    // The height the texts and the icon take, from the top.
    double contentBottom() const {
        // The gaps of 6 before the informative text and 4 before each detail line are repeated in
        // paintEvent(); change both together. The icon sets a floor of 20 + 56 = 76, so a single
        // 16-high message, ending at 38, still gives 76.
        double bottom = messageTop + wrappedTextHeight(messageStyle, message_, textWidth);
        if (!informative_.isEmpty()) bottom += 6 + wrappedTextHeight(informativeStyle, informative_, textWidth);
        for (const auto& line : details_) bottom += 4 + wrappedTextHeight(informativeStyle, line, textWidth);
        return std::max(bottom, margin + iconSide);
    }

    void setDetails(QStringList lines) {
        details_ = std::move(lines);
        // This only repaints. The dialog's height is fixed in layOut(), so lines set while the
        // alert is showing get no extra room.
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        DraggableCanvas::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::at(Theme::white, 0.16), 1));
        // A pen 1 wide is centred on its path, so the half-unit inset keeps the whole edge inside
        // the widget.
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));

        painter.setPen(Theme::textPrimary);
        const double messageHeight = wrappedTextHeight(messageStyle, message_, textWidth);
        drawWrappedText(painter, messageStyle, QRectF(textLeft, messageTop, textWidth, messageHeight), message_);
        if (!informative_.isEmpty()) {
            painter.setPen(Theme::textSecondary);
            const double top = messageTop + messageHeight + 6;
            drawWrappedText(painter, informativeStyle,
                            QRectF(textLeft, top, textWidth, wrappedTextHeight(informativeStyle, informative_, textWidth)),
                            informative_);
        }
        // The details, each on lines of its own below the texts, quieter.
        double top = messageTop + messageHeight +
                     (informative_.isEmpty() ? 0 : 6 + wrappedTextHeight(informativeStyle, informative_, textWidth));
        painter.setPen(Theme::at(Theme::textSecondary, 0.8));
        for (const auto& line : details_) {
            const double height = wrappedTextHeight(informativeStyle, line, textWidth);
            drawWrappedText(painter, informativeStyle, QRectF(textLeft, top + 4, textWidth, height), line);
            top += 4 + height;
        }
    }

private:
    static constexpr double messageTop = 22;
    const QString message_, informative_;
    QStringList details_;
};

DarkAlert::DarkAlert(QWidget* parent, Style style, const QString& message, const QString& informativeText,
                     WindowLook look, QIcon icon)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      body_(new Body(this, style, message, informativeText, look, std::move(icon))), look_(look) {
    setModal(true);
    setWindowTitle(message);
    setAccessibleName(message);
    setAccessibleDescription(informativeText);
    // The alert itself holds the focus at first: Space must not press a button the user has
    // not chosen. Tab reaches the buttons.
    setFocusPolicy(Qt::ClickFocus);
    setFocus(Qt::OtherFocusReason);
}

void DarkAlert::setDetails(const QStringList& lines) {
    body_->setDetails(lines);
    setAccessibleDescription(accessibleDescription() + "\n" + lines.join("\n"));
}

RororizoButton* DarkAlert::addButton(const QString& title, AlertRole role) {
    auto* button = new RororizoButton(body_, title,
                                      role == AlertRole::defaultAction ? ButtonRole::primary : ButtonRole::secondary, look_);
    // The first button added with a role keeps it; a later one with the same role is an ordinary
    // button to the keyboard handling and the layout.
    if (role == AlertRole::defaultAction && default_ == nullptr) default_ = button;
    if (role == AlertRole::cancel && cancel_ == nullptr) cancel_ = button;
    button->setAutoDefault(false); // Return always means the default button, wherever the focus is
    connect(button, &QPushButton::clicked, this, [this, button] { finish(button); });
    buttons_.push_back(button);
    return button;
}

RororizoButton* DarkAlert::cancelButton() const {
    // Without a cancel role, a lone button also serves as the way out, so a plain OK alert can be
    // dismissed with Escape. With several buttons and no cancel role the result is null, and
    // callers must check for it.
    if (cancel_ != nullptr) return cancel_;
    return buttons_.size() == 1 ? buttons_.front() : nullptr;
}

void DarkAlert::layOut() {
    // The rest relies on having at least one button: the tab order loop steps past rbegin(), which
    // an empty list does not allow.
    if (buttons_.empty()) addButton("OK", AlertRole::defaultAction);
    // With content ending at 76, the buttons start at 96 and the alert is 96 + 28 + 16 = 140 high.
    const double buttonsTop = std::ceil(body_->contentBottom() + 20);
    const int height = int(buttonsTop + buttonHeight + 16);
    setFixedSize(int(alertWidth), height);
    body_->setGeometry(0, 0, int(alertWidth), height);
    // The default button on the right, the others leftwards in the order added; Tab goes left
    // to right.
    std::vector<RororizoButton*> fromTheRight = buttons_;
    // The partition brings the default button to the front and, being stable, leaves the others in
    // the order added.
    std::stable_partition(fromTheRight.begin(), fromTheRight.end(), [this](auto* button) { return button == default_; });
    double right = alertWidth - margin;
    for (auto* button : fromTheRight) {
        // A title 40 wide gives 72 and is raised to 88; one 70.3 wide gives 71 + 32 = 103. With
        // two buttons of 88, the first starts at 400 - 88 = 312 and the next at 304 - 88 = 216.
        const double width = std::max(minimumButtonWidth,
                                      std::ceil(textAdvance(RororizoButton::titleStyle, button->title())) + 32);
        button->setGeometry(int(right - width), int(buttonsTop), int(width), int(buttonHeight));
        right -= width + buttonGap;
    }
    for (auto it = fromTheRight.rbegin(); it + 1 != fromTheRight.rend(); ++it) setTabOrder(*it, *(it + 1));
}

void DarkAlert::setVisible(bool visible) {
    // Layout and placing happen only on the change from hidden to shown, before the base class
    // shows the window, so it appears at its final size and place. A repeated show leaves it where
    // the user dragged it.
    if (visible && !isVisible()) {
        layOut();
        const QWidget* over = parentWidget() ? parentWidget()->window() : nullptr;
        // Centres on the parent's window if that is visible, else on the primary screen's free
        // area. With neither, the null rectangle skips the move.
        const QRect area = over && over->isVisible() ? over->frameGeometry()
                           : QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                              : QRect();
        if (!area.isNull()) move(area.center() - rect().center());
        if (!snapshotFile_.empty()) {
            // The zero timer puts the grab off until the event loop runs, by which time the show
            // below has been carried out.
            QTimer::singleShot(0, this, [this] { grab().save(QString::fromStdString(snapshotFile_.string())); });
        }
    }
    QDialog::setVisible(visible);
    if (visible) {
        // The keyboard comes to the alert, with a window manager or without one.
        raise();
        activateWindow();
    }
}

void DarkAlert::keyPressEvent(QKeyEvent* event) {
    // Enter on the number pad carries the keypad modifier, which must not count as a modifier
    // here.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && defaultButton()) {
        // The button the user moved to, else the default one: Tab to Cancel, then Return, cancels.
        const auto focused = std::find(buttons_.begin(), buttons_.end(), focusWidget());
        (focused != buttons_.end() ? *focused : defaultButton())->click();
        return;
    }
    if (plain && event->key() == Qt::Key_Escape) {
        if (auto* cancel = cancelButton()) cancel->click();
        // Escape is consumed even when nothing can be cancelled; passed on, QDialog would close
        // the alert without an answer.
        return;
    }
    QDialog::keyPressEvent(event);
}

void DarkAlert::finish(RororizoButton* button) {
    // Recorded before done(), which emits the finished signals, so their handlers already see the
    // button.
    clicked_ = button;
    done(button == defaultButton() ? QDialog::Accepted : QDialog::Rejected);
}

void DarkAlert::reject() {
    // QDialog also comes here when the window is closed. A button already recorded is kept.
    if (clicked_ == nullptr) clicked_ = cancelButton();
    QDialog::reject();
}

} // namespace talvermin::qt
