/*
 * Builds the installer window's views at fixed places and hands back pointers to those the
 * controller later changes or connects. Everything sits on one 540 by 300 canvas. The status card
 * is a panel on it with its own coordinates, and holds the texts and the progress bar. Sizes are
 * constants except in the title row, where each item starts after the measured width of the one
 * before. The window's own buttons are wired here; Cancel and Retry are left unconnected for the
 * caller.
 */
#include "window_layout.hpp"

#include <cmath>

#include "installer_window.hpp"
#include "shown_text.hpp"
#include "talvermin/system/system_helper.hpp"
#include "talvermin/text/text.hpp"
#include "theme.hpp"

namespace talvermin::qt {

// Each view is created under a parent and belongs to it in Qt's object tree, so the returned
// pointers own nothing and hold only while the window's views live.
WindowViews layOutWindow(InstallerWindow& window, const InstallerConfiguration& config, WindowLook look,
                         const QIcon& icon) {
    WindowViews views;
    // The channel's identifier decides whether it is named, but the title shows its display name.
    window.setWindowTitle(config.channel == "stable"
                              ? QString("Talvermin IDE Installer")
                              : QString("Talvermin IDE (%1) Installer").arg(toQ(config.displayChannel)));
    auto* canvas = new DraggableCanvas(&window, look);
    canvas->setGeometry(0, 0, 540, 300);
    constexpr double H = 300;

    auto* iconCard = new IconCard(canvas, look, {62, 14, 5}, icon);
    // Most places are given with y counted up from the parent's bottom edge, so the parent's
    // height goes along. Here the card's top lies at 300 - 204 - 62 = 34 from the top of the
    // canvas.
    iconCard->setGeometry(frameInParent(H, 24, 204, 62, 62));
    iconCard->setAccessibleName("Talvermin IDE");

    const TextStyle titleStyle{FontKind::monospaced, 21, QFont::Bold};
    TextStyle kerned = titleStyle;
    // Only the word is spaced out; the semicolon keeps the plain title style.
    kerned.letterSpacing = 1.8;
    auto* header = new RunsLabel(canvas, {{"TALVERMIN", kerned, Theme::textPrimary}, {";", titleStyle, Theme::emeraldBright}});
    // Rounded up with 4 to spare, so that a fractional text width doesn't clip the last character.
    // A fitted width of 150.3 gives 151 + 4 = 155, and the IDE badge then starts at 100 + 155 + 8
    // = 263.
    const int headerWidth = int(std::ceil(header->fittedWidth())) + 4;
    header->setGeometry(frameInParent(H, 100, 236, headerWidth, 28));

    auto* ideBadge = makePillBadge(canvas, "IDE", Theme::at(Theme::emerald, 0.15), Theme::at(Theme::emeraldBright, 0.42),
                                   Theme::emeraldLight);
    // The badge keeps the width it was made with, and the channel badge is placed from it, so this
    // one has to exist first.
    ideBadge->setGeometry(frameInParent(H, 100 + headerWidth + 8, 240, ideBadge->width(), 21));
    views.channelBadge = makePillBadge(canvas, toQ(config.displayChannel).toUpper(), Theme::at(Theme::accent(look), 0.18),
                                       Theme::at(Theme::brightAccent(look), 0.58), Theme::lightAccent(look));
    views.channelBadge->setGeometry(
        frameInParent(H, 100 + headerWidth + 8 + ideBadge->width() + 6, 240, views.channelBadge->width(), 21));

    auto* tagline = new TextLabel(canvas, {FontKind::system, 12, QFont::Normal}, Theme::textSecondary);
    tagline->setText(QString::fromUtf8("QV7-Native Developer Workbench  \u00B7  Evergreen Web Installer"));
    tagline->setGeometry(frameInParent(H, 100, 212, 416, 18));

    auto* divider = new Panel(canvas, 0, Theme::at(Theme::white, 0.08));
    divider->setGeometry(frameInParent(H, 24, 191, 492, 1));

    views.pipeline = new PipelineStepView(canvas, look);
    views.pipeline->setGeometry(frameInParent(H, 24, 158, 492, 24));

    views.card = new Panel(canvas, 12, Theme::cardFill, 1, Theme::at(Theme::white, 0.09));
    views.card->setGeometry(frameInParent(H, 24, 58, 492, 88));
    // Views inside the card are placed against its height, not the window's: the status text's top
    // is at 88 - 56 - 20 = 12 within the card.
    constexpr double cardH = 88;
    views.status = new TextLabel(views.card, {FontKind::system, 12.5, QFont::Medium}, Theme::textPrimary, Qt::AlignLeft, true);
    views.status->setText("Checking for the latest " + toQ(text::lowercased(config.displayChannel)) + " release...");
    views.status->setGeometry(frameInParent(cardH, 16, 56, 396, 20));
    views.percent = new TextLabel(views.card, {FontKind::monospacedDigits, 12, QFont::DemiBold}, Theme::lightAccent(look),
                                  Qt::AlignRight);
    // Ends at 416 + 60 = 476, the same right edge as the progress bar and the architecture label.
    views.percent->setGeometry(frameInParent(cardH, 416, 56, 60, 20));
    views.progressBar = new RororizoProgressBar(views.card, look);
    views.progressBar->setGeometry(frameInParent(cardH, 16, 38, 460, 10));
    views.detail = new TextLabel(views.card, {FontKind::monospacedDigits, 11, QFont::Normal}, Theme::textSecondary,
                                 Qt::AlignLeft, true);
    views.detail->setGeometry(frameInParent(cardH, 16, 12, 288, 18));
    views.arch = new TextLabel(views.card, {FontKind::monospaced, 10.5, QFont::Normal}, Theme::textMuted, Qt::AlignRight);
    // Any answer other than "arm64" is shown as Intel.
    views.arch->setText(QString::fromUtf8(MacSystemHelper::detectHardwareArch() == "arm64" ? "Apple Silicon \u00B7 arm64"
                                                                                           : "Intel \u00B7 x64"));
    views.arch->setGeometry(frameInParent(cardH, 308, 12, 168, 18));

    // A base URL without a host falls back to the default URL's host, and to an empty text if that
    // has none either.
    const auto host = config.updatesBaseURL.host().value_or(
        Url::parse(defaultUpdatesBaseURL) ? Url::parse(defaultUpdatesBaseURL)->host().value_or("") : "");
    const TextStyle serverFont{FontKind::monospaced, 10, QFont::Normal};
    auto* server = new RunsLabel(canvas, {{QString::fromUtf8("\u25CF  "), serverFont, Theme::accent(look)},
                                          {toQ(host) + QString::fromUtf8("  \u00B7  SHA-512 & Notarized"), serverFont,
                                           Theme::textMuted}});
    server->setGeometry(frameInParent(H, 24, 21, 300, 16));

    views.action = new RororizoButton(canvas, "Cancel", ButtonRole::secondary, look);
    views.action->setGeometry(frameInParent(H, 428, 16, 88, 28));
    views.retry = new RororizoButton(canvas, "Retry", ButtonRole::primary, look);
    // Ends at 332 + 88 = 420, 8 short of the action button.
    views.retry->setGeometry(frameInParent(H, 332, 16, 88, 28));
    views.retry->hide();

    views.close = new WindowControlButton(canvas, WindowControlButton::Kind::close, look);
    views.close->setGeometry(10, 8, 17, 17);
    QObject::connect(views.close, &QAbstractButton::clicked, &window, &QWidget::close);
    views.minimise = new WindowControlButton(canvas, WindowControlButton::Kind::minimise, look);
    views.minimise->setGeometry(29, 8, 17, 17);
    QObject::connect(views.minimise, &QAbstractButton::clicked, &window, &QWidget::showMinimized);
    // Tab goes in reading order: the window's controls at the top left, then Retry, then the
    // action button at the bottom right.
    QWidget::setTabOrder(views.close, views.minimise);
    // Without these calls Qt would follow creation order, which puts the action button before
    // Retry and the window's controls last. Each call places its second view after its first, so
    // the chain is built from the front.
    QWidget::setTabOrder(views.minimise, views.retry);
    QWidget::setTabOrder(views.retry, views.action);
    return views;
}

} // namespace talvermin::qt
