#include "theme.hpp"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <cmath>

namespace talvermin::qt {

QFont fontOfPixels(FontKind kind, double pixels, QFont::Weight weight) {
    // The two families are looked up once; every font of the window derives from them.
    static const QFont general = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    static const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    QFont font = kind == FontKind::monospaced ? fixed : general;
    if (kind == FontKind::monospaced) font.setStyleHint(QFont::Monospace);
    // Qt sizes in points at the screen's logical DPI; one of our points is one logical pixel.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    font.setPointSizeF(pixels * 72.0 / dpi);
    font.setWeight(weight);
    return font;
}

QRect frameInParent(double parentHeight, double x, double y, double width, double height) {
    return QRect(int(std::lround(x)), int(std::lround(parentHeight - y - height)), int(std::lround(width)),
                 int(std::lround(height)));
}

} // namespace talvermin::qt
