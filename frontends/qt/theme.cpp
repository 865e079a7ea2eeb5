#include "theme.hpp"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <cmath>

namespace talvermin::qt {

QFont fontOfPixels(FontKind kind, double pixels, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(kind == FontKind::monospaced ? QFontDatabase::FixedFont
                                                                         : QFontDatabase::GeneralFont);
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
