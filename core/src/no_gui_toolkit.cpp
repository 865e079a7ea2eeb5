// The core must stay free of any GUI toolkit: the window and the headless front end both sit
// on top of it. If a toolkit's headers become reachable from the core, the build stops here.
#if __has_include(<QtCore/qglobal.h>) || __has_include(<QtWidgets/QWidget>) || defined(QT_CORE_LIB) || \
    __has_include(<gtk/gtk.h>)
#error "the installer core must not depend on a GUI toolkit"
#endif
