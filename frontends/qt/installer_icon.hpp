#pragma once
// The installer's own icon: the product's monogram on the card colours. The window's icon card,
// the alerts and the application's window icon all show it. Main thread, with a QGuiApplication.

#include <QIcon>

namespace talvermin::qt {

QIcon installerIcon();

} // namespace talvermin::qt
