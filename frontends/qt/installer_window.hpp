#pragma once
// The installer's one window. Its controller (window_controller.hpp) and the entry with a window
// (run_with_window.hpp) come with this header.

#include <QWidget>
#include <functional>

namespace talvermin::qt {

// The frameless 540 by 300 window: dragged by its background, closed like Cancel.
class InstallerWindow : public QWidget {
public:
    InstallerWindow();

    // What closing the window and Return do; set once the views they use exist.
    void setActions(std::function<void()> onClose, std::function<void()> onReturn);

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> onClose_;
    std::function<void()> onReturn_;
};

} // namespace talvermin::qt

#include "run_with_window.hpp"
#include "window_controller.hpp"
