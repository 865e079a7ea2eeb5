#include "installer_window.hpp"

#include <QCloseEvent>
#include <QKeyEvent>

namespace talvermin::qt {

InstallerWindow::InstallerWindow() {
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setFixedSize(540, 300);
    setAttribute(Qt::WA_TranslucentBackground, false);
    // The window itself holds the keyboard focus at first, so that no button (Cancel least of
    // all) answers Space before the user has chosen one with Tab.
    setFocusPolicy(Qt::ClickFocus);
    setFocus(Qt::OtherFocusReason);
}

void InstallerWindow::setActions(std::function<void()> onClose, std::function<void()> onReturn) {
    onClose_ = std::move(onClose);
    onReturn_ = std::move(onReturn);
}

void InstallerWindow::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && onReturn_) {
        onReturn_();
        return;
    }
    QWidget::keyPressEvent(event);
}

void InstallerWindow::closeEvent(QCloseEvent* event) {
    // Closing the window is Cancel (or Close after a failure). The window goes when the run
    // has ended and the installer quits.
    if (onClose_) onClose_();
    event->ignore();
}

} // namespace talvermin::qt
