#pragma once
// The window's fixed layout: every view at its place, created in painting and Tab order.

#include <QIcon>

#include "look.hpp"
#include "panels.hpp"
#include "talvermin/system/installer_configuration.hpp"
#include "views.hpp"

namespace talvermin::qt {

class InstallerWindow;

// The views the controller changes or connects; the others only paint.
struct WindowViews {
    PipelineStepView* pipeline = nullptr;
    Panel* card = nullptr; // the status card, whose texts can be copied
    TextLabel* status = nullptr;
    TextLabel* percent = nullptr;
    RororizoProgressBar* progressBar = nullptr;
    TextLabel* detail = nullptr;
    TextLabel* arch = nullptr;
    QWidget* channelBadge = nullptr;
    RororizoButton* action = nullptr;
    RororizoButton* retry = nullptr; // hidden until a run fails
    WindowControlButton* close = nullptr;
    WindowControlButton* minimise = nullptr;
};

// Fills the 540 by 300 `window` for `config` in `look`, with `icon` on the icon card.
WindowViews layOutWindow(InstallerWindow& window, const InstallerConfiguration& config, WindowLook look,
                         const QIcon& icon);

} // namespace talvermin::qt
