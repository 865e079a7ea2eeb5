/*
 * Paints a rounded tile with two glyphs and shares the result. The first call with an application
 * object stores the icon there as a dynamic property, and later calls read it back instead of
 * painting again.
 */
#include "installer_icon.hpp"

#include <QCoreApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVariant>

#include "theme.hpp"
#include "typography.hpp"

namespace talvermin::qt {

namespace {

QIcon paintedIcon() {
    QPixmap pixmap(208, 208);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient background(QPointF(0, 0), QPointF(208, 208));
    background.setColorAt(0, Theme::srgb(0.09, 0.16, 0.13));
    background.setColorAt(1, Theme::srgb(0.03, 0.06, 0.05));
    QPainterPath tile;
    tile.addRoundedRect(QRectF(8, 8, 192, 192), 44, 44);
    painter.fillPath(tile, background);
    painter.strokePath(tile, QPen(Theme::at(Theme::emeraldBright, 0.55), 4));
    QFont font(faces().monospaced);
    font.setPixelSize(104);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Theme::textPrimary);
    // The two text boxes overlap: T is centred in x 8 to 158, at 83, and the semicolon in 96 to
    // 192, at 144, to its right.
    painter.drawText(QRectF(8, 8, 150, 192), Qt::AlignCenter, "T");
    painter.setPen(Theme::emeraldBright);
    painter.drawText(QRectF(96, 8, 96, 192), Qt::AlignCenter, ";");
    painter.end();
    return QIcon(pixmap);
}

} // namespace

QIcon installerIcon() {
    // Painted once for the application (the window icon, the window's card, the alerts): kept
    // on the application object, it goes with it.
    QCoreApplication* application = QCoreApplication::instance();
    // With no application object there is nowhere to keep the icon, so nothing is cached.
    if (application == nullptr) return paintedIcon();
    static constexpr char key[] = "talverminInstallerIcon";
    if (const QVariant kept = application->property(key); kept.isValid()) return kept.value<QIcon>();
    QIcon icon = paintedIcon();
    application->setProperty(key, QVariant::fromValue(icon));
    return icon;
}

} // namespace talvermin::qt
