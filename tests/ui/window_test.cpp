// The window's views and controller rendered offscreen, with pixels checked where the look is
// fixed by numbers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QKeyEvent>
#include <QTimer>
#include <thread>

#include "installer_window.hpp"
#include "theme.hpp"
#include "views.hpp"

using namespace talvermin;
using namespace talvermin::qt;

namespace {

QImage render(QWidget& widget) {
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black); // the view alone, on black: no window background
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Bar pixels along its middle row.
QColor at(const QImage& image, int x, int y) { return image.pixelColor(x, y); }
bool reddish(const QColor& c) { return c.red() > 120 && c.red() > c.green() + 50; }
bool greenish(const QColor& c) { return c.green() > 90 && c.green() > c.red() + 30; }
bool dark(const QColor& c) { return c.red() < 40 && c.green() < 40 && c.blue() < 40; }
bool near(const QColor& a, const QColor& b, int tolerance = 14) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

void processEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

InstallerConfiguration config(const std::string& channel) {
    return InstallerConfiguration::load({"installer", "--channel=" + channel, "--updates-url=https://127.0.0.1:9/u"}, {});
}

std::unique_ptr<InstallerWindowController> controller(const std::string& channel) {
    SystemContext context{ToolPaths::inFolder("/nonexistent"), "/nonexistent/Applications", "/nonexistent/home", {}};
    return std::make_unique<InstallerWindowController>(config(channel), context);
}

} // namespace

TEST(ProgressBar, FillsWhereTheNumbersSay) {
    struct Case {
        std::string name;
        std::function<void(RororizoProgressBar&)> set;
        std::vector<std::pair<int, std::function<bool(const QColor&)>>> pixels;
    };
    const std::vector<Case> cases = {
        {"failed stub, 12% of 460", [](auto& bar) { bar.setFailed(); }, {{3, reddish}, {53, reddish}, {58, dark}}},
        {"failed after half", [](auto& bar) { bar.setProgress(0.5); bar.setFailed(); }, {{229, reddish}, {234, dark}}},
        {"a thousandth is 10 wide", [](auto& bar) { bar.setProgress(0.001); }, {{6, greenish}, {9, greenish}, {14, dark}}},
        {"nothing at 0", [](auto& bar) { bar.setProgress(0); }, {{3, dark}, {100, dark}, {456, dark}}},
        {"above 1 is full", [](auto& bar) { bar.setProgress(1.7); }, {{3, greenish}, {455, greenish}}},
        {"below 0 is empty", [](auto& bar) { bar.setProgress(-0.2); }, {{3, dark}, {230, dark}}},
    };
    for (const auto& c : cases) {
        RororizoProgressBar bar(nullptr, false);
        bar.resize(460, 10);
        c.set(bar);
        const auto image = render(bar);
        for (const auto& [x, check] : c.pixels) {
            EXPECT_TRUE(check(at(image, x, 5))) << c.name << " at x=" << x << ": " << at(image, x, 5).name().toStdString();
        }
    }
    RororizoProgressBar bar(nullptr, false);
    bar.setProgress(0.5);
    bar.setFailed();
    EXPECT_DOUBLE_EQ(bar.progress(), 0.5);
    EXPECT_FALSE(bar.isAnimating());
}

TEST(ProgressBar, SweepWrapsAfter62TicksThenEvery78) {
    RororizoProgressBar bar(nullptr, false);
    EXPECT_TRUE(bar.isIndeterminate());
    EXPECT_TRUE(bar.isAnimating());
    bar.setIndeterminate(true);
    bar.setIndeterminate(true);
    EXPECT_EQ(bar.findChildren<QTimer*>().size(), 1);
    for (int i = 0; i < 61; ++i) bar.tick();
    EXPECT_GT(bar.phase(), 1.3);
    bar.tick();
    EXPECT_DOUBLE_EQ(bar.phase(), -0.35);
    for (int i = 0; i < 77; ++i) bar.tick();
    EXPECT_GT(bar.phase(), 1.3);
    bar.tick();
    EXPECT_DOUBLE_EQ(bar.phase(), -0.35);
    // After a failure the sweep resumes from where it was.
    bar.tick();
    const double phase = bar.phase();
    bar.setFailed();
    bar.setIndeterminate(true);
    EXPECT_FALSE(bar.isFailed());
    EXPECT_DOUBLE_EQ(bar.phase(), phase);
}

TEST(PipelineStepView, StageClassesAndColours) {
    const int centres[] = {14, 137, 260, 383};
    struct Case {
        InstallStage stage;
        bool failed;
        bool isEdge;
        std::vector<QColor> nodeCentres; // colour at each node's centre
    };
    const QColor none(0, 0, 0);
    const std::vector<Case> cases = {
        {InstallStage::check, false, false, {Theme::emeraldBright, none, none, none}},
        {InstallStage::install, false, false, {Theme::emerald, Theme::emerald, Theme::emerald, Theme::emeraldBright}},
        {InstallStage::install, false, true, {Theme::emerald, Theme::emerald, Theme::emerald, Theme::amberBright}},
        {InstallStage::verify, true, false, {none, none, Theme::danger, none}},
    };
    for (const auto& c : cases) {
        PipelineStepView view(nullptr, c.isEdge);
        view.resize(492, 24);
        view.setStage(c.stage, c.failed);
        const auto image = render(view);
        for (int i = 0; i < 4; ++i) {
            const QColor expected = c.nodeCentres[i];
            // Done nodes: sample the filled disc beside the check mark.
            const QColor actual = at(image, expected == Theme::emerald ? centres[i] - 4 : centres[i], expected == Theme::emerald ? 8 : 12);
            if (expected == none) EXPECT_TRUE(dark(actual)) << i << " " << actual.name().toStdString();
            else if (expected == Theme::emerald) EXPECT_TRUE(near(actual, QColor(4, 41, 28), 6)) << i << " " << actual.name().toStdString(); // emerald at 0.22 on black
            else EXPECT_TRUE(near(actual, expected)) << i << " " << actual.name().toStdString() << " vs " << expected.name().toStdString();
        }
    }
    EXPECT_EQ(installStageFromRawValue(4), std::nullopt);
    EXPECT_EQ(installStageFromRawValue(-1), std::nullopt);
    EXPECT_EQ(installStageFromRawValue(2), InstallStage::verify);
}

TEST(Button, Looks) {
    RororizoButton secondary(nullptr, "Cancel", false, false);
    EXPECT_NEAR(secondary.look().title.alphaF(), 0.92, 0.01);
    secondary.setEnabled(false);
    EXPECT_NEAR(secondary.look().title.alphaF(), 0.45, 0.01);
    secondary.setEnabled(true);
    EXPECT_NEAR(secondary.look().background.alphaF(), 0.06, 0.01);

    RororizoButton primary(nullptr, "Retry", true, true);
    EXPECT_TRUE(near(primary.look().background, Theme::amber, 2));
    EXPECT_NEAR(primary.look().background.alphaF(), 0.2, 0.01);
    EXPECT_NEAR(primary.look().border.alphaF(), 0.65, 0.01);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&primary, &enter);
    EXPECT_TRUE(primary.hovered());
    EXPECT_NEAR(primary.look().background.alphaF(), 0.32, 0.01);
    EXPECT_TRUE(near(primary.look().title, Theme::amberLight, 2));
    primary.setText("Again");
    EXPECT_NEAR(primary.look().background.alphaF(), 0.32, 0.01); // still hovered
}

TEST(Canvas, LooksDifferInTheEdgeLook) {
    RororizoCanvasView plain(nullptr, false), edge(nullptr, true);
    plain.resize(540, 300);
    edge.resize(540, 300);
    const auto a = render(plain), b = render(edge);
    EXPECT_NE(a.pixelColor(270, 1), b.pixelColor(270, 1)); // hairline and glow
    EXPECT_NE(a.pixelColor(3, 3), b.pixelColor(3, 3));      // first background stop
    EXPECT_EQ(a.pixelColor(537, 297), b.pixelColor(537, 297)); // the last stop is shared
    RororizoCanvasView tiny(nullptr, false);
    tiny.resize(20, 20);
    render(tiny); // no grid lines, no failure
}

TEST(Window, TitleBadgesAndLook) {
    struct Case {
        std::string channel, title;
        bool isEdge;
    };
    const Case cases[] = {
        {"stable", "Talvermin IDE Installer", false},
        {"beta", "Talvermin IDE (Beta) Installer", true},
        {"x", "Talvermin IDE (X) Installer", true},
    };
    for (const auto& c : cases) {
        auto window = controller(c.channel);
        EXPECT_EQ(window->window()->windowTitle().toStdString(), c.title);
        EXPECT_EQ(window->isEdge(), c.isEdge);
        EXPECT_EQ(window->window()->size(), QSize(540, 300));
        EXPECT_TRUE(near(window->percentLabel()->colour(), c.isEdge ? Theme::amberLight : Theme::emeraldLight, 2));
        EXPECT_EQ(window->archLabel()->text().toStdString(),
                  MacSystemHelper::detectHardwareArch() == "arm64" ? "Apple Silicon \u00B7 arm64" : "Intel \u00B7 x64");
    }
    EXPECT_EQ(controller("x")->channelBadge()->width(), 40);
    EXPECT_EQ(controller("stable")->statusLabel()->text().toStdString(), "Checking for the latest stable release...");
}

TEST(Window, StageStatusFromAnotherThread) {
    auto window = controller("stable");
    std::thread([&] {
        window->setStageStatus(InstallStage::download, "a", "b");
        window->setStageStatus(InstallStage::verify, "c", "d");
    }).join();
    processEvents();
    EXPECT_EQ(window->currentStage(), InstallStage::verify);
    EXPECT_EQ(window->pipelineView()->currentStage(), InstallStage::verify);
    EXPECT_EQ(window->statusLabel()->text(), "c");
    EXPECT_EQ(window->detailLabel()->text(), "d");
    EXPECT_EQ(window->percentLabel()->text(), "");
    EXPECT_TRUE(window->progressBar()->isIndeterminate());
}

TEST(Window, DisplaysAfterTheControllerHasGoneDoNothing) {
    auto window = controller("stable");
    std::thread([&] {
        window->setStageStatus(InstallStage::download, "a", "b");
        window->showProgress(100, 50);
    }).join();
    window.reset();
    processEvents(); // the posted work finds no controller
    SUCCEED();
}

TEST(Window, FailureAndProgressDisplays) {
    auto window = controller("stable");
    window->showDownloadStart("1.4.0", "x64", UpdateManifestFile{"a.zip", "s", 10485760});
    window->showProgress(10485760, 0);
    processEvents();
    EXPECT_EQ(window->detailLabel()->text(), "0.0 MB / 10.0 MB");
    EXPECT_EQ(window->percentLabel()->text(), "0%");
    window->showProgress(100, 29);
    processEvents();
    EXPECT_EQ(window->percentLabel()->text(), "28%");
    window->showProgress(0, 1572864);
    processEvents();
    EXPECT_EQ(window->detailLabel()->text(), "1.5 MB downloaded");
    EXPECT_EQ(window->percentLabel()->text(), "28%");

    window->showFailure(std::make_exception_ptr(std::runtime_error("boom")));
    processEvents();
    EXPECT_EQ(window->pipelineView()->currentStage(), InstallStage::download);
    EXPECT_TRUE(window->pipelineView()->failed());
    EXPECT_EQ(window->percentLabel()->text(), "ERR");
    EXPECT_TRUE(near(window->percentLabel()->colour(), Theme::danger, 2));
    EXPECT_EQ(window->statusLabel()->text(), "Installation failed");
    EXPECT_EQ(window->detailLabel()->text(), "boom");
    EXPECT_EQ(window->actionButton()->text(), "Close");
    EXPECT_FALSE(window->retryButton()->isHidden());
    EXPECT_TRUE(window->progressBar()->isFailed());

    // A stage status afterwards clears the red stage but not the buttons or the colour.
    window->setStageStatus(InstallStage::check, "again", "");
    processEvents();
    EXPECT_FALSE(window->pipelineView()->failed());
    EXPECT_EQ(window->actionButton()->text(), "Close");
    EXPECT_TRUE(near(window->percentLabel()->colour(), Theme::danger, 2));
}

TEST(Window, ReturnRetriesOnlyWhenRetryIsShown) {
    auto window = controller("stable");
    window->window()->show();
    auto pressReturn = [&] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(window->window(), &press);
        QApplication::sendEvent(window->window(), &release);
    };
    pressReturn();
    processEvents();
    EXPECT_EQ(window->statusLabel()->text(), "Checking for the latest stable release..."); // nothing started
    EXPECT_EQ(window->detailLabel()->text(), ""); // no run posted its first status

    window->showFailure(std::make_exception_ptr(std::runtime_error("boom")));
    processEvents();
    pressReturn();
    // Retry restored the accent and started a new run, which fails again at once here.
    EXPECT_EQ(window->actionButton()->text(), "Cancel");
    EXPECT_TRUE(window->retryButton()->isHidden());
    for (int i = 0; i < 200 && window->retryButton()->isHidden(); ++i) {
        processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(window->retryButton()->isHidden());
    EXPECT_NE(window->detailLabel()->text().toStdString().find("127.0.0.1"), std::string::npos)
        << window->detailLabel()->text().toStdString();
}

TEST(Window, EveryControlHasAnAccessibleName) {
    auto window = controller("stable");
    for (auto* widget : window->window()->findChildren<QAbstractButton*>()) {
        EXPECT_FALSE(widget->accessibleName().isEmpty() && widget->text().isEmpty());
    }
    EXPECT_FALSE(window->progressBar()->accessibleName().isEmpty());
    EXPECT_FALSE(window->pipelineView()->accessibleName().isEmpty());
    EXPECT_FALSE(window->statusLabel()->accessibleName().isEmpty());
    EXPECT_EQ(window->retryButton()->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
