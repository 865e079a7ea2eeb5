// The window's views and controller rendered offscreen, with pixels checked where the look is
// fixed by numbers.
#include <gtest/gtest.h>

#include <QTextDocument>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QFontInfo>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QShortcut>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <thread>

#include "dark_alert.hpp"
#include "installer_window.hpp"
#include "theme.hpp"
#include "typography.hpp"
#include "views.hpp"

using namespace talvermin;
using namespace talvermin::qt;

namespace {

// The image has `devicePixelRatio` times as many pixels each way, while painting stays in logical
// points, so a caller reading a render at ratio 2 must double its coordinates. DrawChildren
// without the window background leaves the black fill showing, and translucent colours therefore
// come out already blended onto black.
QImage render(QWidget& widget, double devicePixelRatio = 1) {
    QImage image(widget.size() * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::black); // the view alone, on black: no window background
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The columns (in device pixels) that hold ink brighter than `threshold` in rows [top, bottom).
std::pair<int, int> inkColumns(const QImage& image, int top, int bottom, int threshold = 60) {
    // An image without ink returns {width, -1}, so a difference of the two is negative and cannot
    // pass for a real width. Both columns are inclusive: a run from 0 to 53 is 54 wide.
    int first = image.width(), last = -1;
    for (int y = top; y < bottom; ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(image.pixel(x, y)) > threshold) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
        }
    }
    return {first, last};
}

// sendEvent delivers at once and to `target` itself, not to whatever has the focus, so a test
// picks the receiver. Anything the key handler does directly has happened on return, while posted
// work still needs processEvents().
void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent down(QEvent::KeyPress, key, modifiers);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(target, &down);
    QApplication::sendEvent(target, &up);
}

// Bar pixels along its middle row.
QColor at(const QImage& image, int x, int y) { return image.pixelColor(x, y); }
// Red has to lead green by more than 50 as well as be strong, so a light grey fails. Blue is not
// looked at.
bool reddish(const QColor& c) { return c.red() > 120 && c.red() > c.green() + 50; }
bool greenish(const QColor& c) { return c.green() > 90 && c.green() > c.red() + 30; }
// Not a test for exact black: a faint tint over the black fill still counts as unlit.
bool dark(const QColor& c) { return c.red() < 40 && c.green() < 40 && c.blue() < 40; }
// Each channel is compared on its own and alpha is ignored, so the tests of translucent colours
// check alphaF() separately.
bool near(const QColor& a, const QColor& b, int tolerance = 14) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Handling one event may post another, hence several passes. It doesn't wait: work that another
// thread has yet to post is not picked up, and a caller expecting that has to loop.
void processEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// The first argument stands for the program name, as in argv. The updates address is the local
// machine's port 9, so a run that a test starts fails on connecting and reaches no outside server.
InstallerConfiguration config(const std::string& channel) {
    return InstallerConfiguration::load({"installer", "--channel=" + channel, "--updates-url=https://127.0.0.1:9/u"}, {});
}

// The tool, Applications and home folders don't exist, which keeps a started run away from the
// real ones. The caller owns the controller and may destroy it early, as the test of posted work
// does.
std::unique_ptr<InstallerWindowController> controller(const std::string& channel) {
    SystemContext context{ToolPaths::inFolder("/nonexistent"), "/nonexistent/Applications", "/nonexistent/home", {}};
    return std::make_unique<InstallerWindowController>(config(channel), context);
}

} // namespace

TEST(ProgressBar, FillsWhereTheNumbersSay) {
    struct Case {
        std::string name;
        // What to do to a new bar before it is drawn.
        std::function<void(RororizoProgressBar&)> set;
        std::vector<std::pair<int, std::function<bool(const QColor&)>>> pixels;
    };
    // The fill's end follows from the width of 460. A failure without progress fills 0.12 * 460 =
    // 55.2, so x=53 is red and x=58 is not. Half is 230, with 229 the last filled column. A
    // thousandth would be 0.46 and is raised to 10, so 9 is lit and 14 is dark. Values outside 0
    // to 1 are drawn as the nearer end.
    const std::vector<Case> cases = {
        {"failed stub, 12% of 460", [](auto& bar) { bar.setFailed(); }, {{3, reddish}, {53, reddish}, {58, dark}}},
        {"failed after half", [](auto& bar) { bar.setProgress(0.5); bar.setFailed(); }, {{229, reddish}, {234, dark}}},
        {"a thousandth is 10 wide", [](auto& bar) { bar.setProgress(0.001); }, {{6, greenish}, {9, greenish}, {14, dark}}},
        {"nothing at 0", [](auto& bar) { bar.setProgress(0); }, {{3, dark}, {100, dark}, {456, dark}}},
        {"above 1 is full", [](auto& bar) { bar.setProgress(1.7); }, {{3, greenish}, {455, greenish}}},
        {"below 0 is empty", [](auto& bar) { bar.setProgress(-0.2); }, {{3, dark}, {230, dark}}},
    };
    for (const auto& c : cases) {
        // A new bar for each case, because setFailed() draws differently depending on the progress
        // made before it.
        RororizoProgressBar bar(nullptr, WindowLook::stable);
        bar.resize(460, 10);
        c.set(bar);
        const auto image = render(bar);
        for (const auto& [x, check] : c.pixels) {
            EXPECT_TRUE(check(at(image, x, 5))) << c.name << " at x=" << x << ": " << at(image, x, 5).name().toStdString();
        }
    }
    // A failure keeps the progress value, which is what lets the red part end where the green one
    // did, and stops the animation.
    RororizoProgressBar bar(nullptr, WindowLook::stable);
    bar.setProgress(0.5);
    bar.setFailed();
    EXPECT_DOUBLE_EQ(bar.progress(), 0.5);
    EXPECT_FALSE(bar.isAnimating());
}

// The phase starts at 0 and wraps to -0.35, so the first pass is shorter (62 steps) than the later
// ones (78). No event loop runs in this test, so the bar's own timer can't slip in a step between
// the counted ones.
TEST(ProgressBar, SweepWrapsAfter62StepsThenEvery78) {
    RororizoProgressBar bar(nullptr, WindowLook::stable);
    EXPECT_TRUE(bar.isIndeterminate());
    EXPECT_TRUE(bar.isAnimating());
    // Asking again for a mode already on must not add a timer, since two would step the sweep
    // twice as fast.
    bar.setIndeterminate(true);
    bar.setIndeterminate(true);
    EXPECT_EQ(bar.findChildren<QTimer*>().size(), 1);
    for (int i = 0; i < 61; ++i) bar.step();
    EXPECT_GT(bar.phase(), 1.3);
    bar.step();
    // The wrap sets the phase to exactly -0.35 and does not carry the overshoot along, so every
    // later cycle has the same length.
    EXPECT_DOUBLE_EQ(bar.phase(), -0.35);
    for (int i = 0; i < 77; ++i) bar.step();
    EXPECT_GT(bar.phase(), 1.3);
    bar.step();
    EXPECT_DOUBLE_EQ(bar.phase(), -0.35);
    // After a failure the sweep resumes from where it was.
    bar.step();
    // The step before this moved the phase off its wrap value, so a resume that restarted at 0 or
    // -0.35 would be noticed.
    const double phase = bar.phase();
    bar.setFailed();
    bar.setIndeterminate(true);
    EXPECT_FALSE(bar.isFailed());
    EXPECT_DOUBLE_EQ(bar.phase(), phase);
}

TEST(PipelineStepView, StageClassesAndColours) {
    // Four equal columns of 492 / 4 = 123, with each centre 14 into its column: 14, 14 + 123 =
    // 137, and so on.
    const int centres[] = {14, 137, 260, 383};
    struct Case {
        InstallStage stage;
        bool failed;
        WindowLook look;
        std::vector<QColor> nodeCentres; // colour at each node's centre
    };
    // Stands for a node whose centre is unlit. It is checked with dark(), not by exact match.
    const QColor none(0, 0, 0);
    // Stages before the current one are drawn as done and the current one is bright. The edge look
    // changes the colour of the current node and leaves the done ones emerald. With verify failed,
    // its node alone is coloured at the centre.
    const std::vector<Case> cases = {
        {InstallStage::check, false, WindowLook::stable, {Theme::emeraldBright, none, none, none}},
        {InstallStage::install, false, WindowLook::stable, {Theme::emerald, Theme::emerald, Theme::emerald, Theme::emeraldBright}},
        {InstallStage::install, false, WindowLook::edge, {Theme::emerald, Theme::emerald, Theme::emerald, Theme::amberBright}},
        {InstallStage::verify, true, WindowLook::stable, {none, none, Theme::danger, none}},
    };
    for (const auto& c : cases) {
        PipelineStepView view(nullptr, c.look);
        view.resize(492, 24);
        view.setStage(c.stage, c.failed);
        const auto image = render(view);
        for (int i = 0; i < 4; ++i) {
            // Theme::emerald in the table doubles as the mark of a done node. For it the sample
            // moves 4 left and 4 up from the centre, and the colour compared is the translucent
            // fill as it looks on black, not the theme colour itself.
            const QColor expected = c.nodeCentres[i];
            // Done nodes: sample the filled disc beside the check mark.
            const QColor actual = at(image, expected == Theme::emerald ? centres[i] - 4 : centres[i], expected == Theme::emerald ? 8 : 12);
            if (expected == none) EXPECT_TRUE(dark(actual)) << i << " " << actual.name().toStdString();
            else if (expected == Theme::emerald) EXPECT_TRUE(near(actual, QColor(4, 41, 28), 6)) << i << " " << actual.name().toStdString(); // emerald at 0.22 on black
            else EXPECT_TRUE(near(actual, expected)) << i << " " << actual.name().toStdString() << " vs " << expected.name().toStdString();
        }
    }
    // Raw values count from 0, so with four stages 4 is the first one out of range. Out-of-range
    // values give nullopt and are not clamped to a stage.
    EXPECT_EQ(installStageFromRawValue(4), std::nullopt);
    EXPECT_EQ(installStageFromRawValue(-1), std::nullopt);
    EXPECT_EQ(installStageFromRawValue(2), InstallStage::verify);
}

// look() gives the colours for the button's present state, so states can be compared without
// drawing.
TEST(Button, Looks) {
    RororizoButton secondary(nullptr, "Cancel", ButtonRole::secondary, WindowLook::stable);
    EXPECT_NEAR(secondary.look().title.alphaF(), 0.92, 0.01);
    secondary.setEnabled(false);
    EXPECT_NEAR(secondary.look().title.alphaF(), 0.45, 0.01);
    // The background is read after enabling again, so 0.06 belongs to the normal state and also
    // shows that disabling leaves nothing behind.
    secondary.setEnabled(true);
    EXPECT_NEAR(secondary.look().background.alphaF(), 0.06, 0.01);

    RororizoButton primary(nullptr, "Retry", ButtonRole::primary, WindowLook::edge);
    // The primary role takes the accent of the window's look, amber for edge, at low opacity.
    // near() checks the hue and the next lines check the opacity.
    EXPECT_TRUE(near(primary.look().background, Theme::amber, 2));
    EXPECT_NEAR(primary.look().background.alphaF(), 0.2, 0.01);
    EXPECT_NEAR(primary.look().border.alphaF(), 0.65, 0.01);
    // No real pointer moves over an offscreen button, so the enter event is sent by hand. It
    // raises the background from 0.2 to 0.32 and lightens the title.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&primary, &enter);
    EXPECT_TRUE(primary.hovered());
    EXPECT_NEAR(primary.look().background.alphaF(), 0.32, 0.01);
    EXPECT_TRUE(near(primary.look().title, Theme::amberLight, 2));
    // A new title must not bring back the resting colours while the pointer is still over the
    // button.
    primary.setText("Again");
    EXPECT_NEAR(primary.look().background.alphaF(), 0.32, 0.01); // still hovered
}

TEST(Canvas, LooksDifferInTheEdgeLook) {
    RororizoCanvasView plain(nullptr, WindowLook::stable), edge(nullptr, WindowLook::edge);
    plain.resize(540, 300);
    edge.resize(540, 300);
    const auto a = render(plain), b = render(edge);
    // The samples are the middle of the top edge, then points 3 pixels in from two opposite
    // corners, near the start and the end of the background gradient.
    EXPECT_NE(a.pixelColor(270, 1), b.pixelColor(270, 1)); // hairline and glow
    EXPECT_NE(a.pixelColor(3, 3), b.pixelColor(3, 3));      // first background stop
    EXPECT_EQ(a.pixelColor(537, 297), b.pixelColor(537, 297)); // the last stop is shared
    RororizoCanvasView tiny(nullptr, WindowLook::stable);
    tiny.resize(20, 20);
    render(tiny); // no grid lines, no failure
}

// The stable channel adds nothing to the title. The other two put their name in brackets with its
// first letter raised, and both take the edge look.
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
        // The label depends on the machine running the test, so the expected text comes from the
        // same detection instead of being fixed.
        EXPECT_EQ(window->archLabel()->text().toStdString(),
                  MacSystemHelper::detectHardwareArch() == "arm64" ? "Apple Silicon \u00B7 arm64" : "Intel \u00B7 x64");
    }
    // The temporary controller lives until the end of the whole expression, so the badge it owns
    // is still there when its width is read.
    EXPECT_EQ(controller("x")->channelBadge()->width(), 40);
    // This text is there from construction, before any run has posted a status.
    EXPECT_EQ(controller("stable")->statusLabel()->text().toStdString(), "Checking for the latest stable release...");
}

TEST(Window, StageStatusFromAnotherThread) {
    auto window = controller("stable");
    // Both calls are posted and return without waiting for the window's thread. That thread is
    // blocked in join() here, so a call that waited for it would hang. The posts are handled in
    // order afterwards, and the second one's texts remain.
    std::thread([&] {
        window->setStageStatus(InstallStage::download, "a", "b");
        window->setStageStatus(InstallStage::verify, "c", "d");
    }).join();
    processEvents();
    EXPECT_EQ(window->currentStage(), InstallStage::verify);
    EXPECT_EQ(window->pipelineView()->currentStage(), InstallStage::verify);
    EXPECT_EQ(window->statusLabel()->text(), "c");
    EXPECT_EQ(window->detailLabel()->text(), "d");
    // A plain stage has no measurable share done, so the percentage is emptied and the bar sweeps.
    EXPECT_EQ(window->percentLabel()->text(), "");
    EXPECT_TRUE(window->progressBar()->isIndeterminate());
}

TEST(Window, DisplaysAfterTheControllerHasGoneDoNothing) {
    auto window = controller("stable");
    std::thread([&] {
        window->setStageStatus(InstallStage::download, "a", "b");
        window->showProgress(100, 50);
    }).join();
    // The order is the point: work is queued, the controller is destroyed, and then the queue is
    // run. The posted work must check that its controller still exists before it touches a label.
    window.reset();
    processEvents(); // the posted work finds no controller
    // There is nothing left to inspect, so getting here without a crash is the result.
    SUCCEED();
}

TEST(Window, FailureAndProgressDisplays) {
    auto window = controller("stable");
    // Sizes are shown in units of 1024 * 1024 bytes: 10485760 is 10.0 MB. This call also sets the
    // download stage, which the failure further down is pinned to.
    window->showDownloadStart("1.4.0", "x64", UpdateManifestFile{"a.zip", "s", 10485760});
    // The total comes first and the bytes received second.
    window->showProgress(10485760, 0);
    processEvents();
    EXPECT_EQ(window->detailLabel()->text(), "0.0 MB / 10.0 MB");
    EXPECT_EQ(window->percentLabel()->text(), "0%");
    // The percentage is cut down, not rounded: 29 / 100 as a double, times 100, is 28.999...,
    // which shows as 28%.
    window->showProgress(100, 29);
    processEvents();
    EXPECT_EQ(window->percentLabel()->text(), "28%");
    // A total of 0 means the size is not known. The detail line then gives the bytes alone
    // (1572864 / 1048576 = 1.5), and the percentage keeps its last value as no new one can be
    // worked out.
    window->showProgress(0, 1572864);
    processEvents();
    EXPECT_EQ(window->detailLabel()->text(), "1.5 MB downloaded");
    EXPECT_EQ(window->percentLabel()->text(), "28%");
    // A wait between requests takes the detail line only, until the bytes come again.
    window->showWaiting("Reconnecting...", true);
    processEvents();
    EXPECT_EQ(window->detailLabel()->text(), "Reconnecting...");
    EXPECT_EQ(window->percentLabel()->text(), "28%");
    EXPECT_EQ(window->statusLabel()->text(), "Downloading Talvermin IDE 1.4.0 (x64)...");
    window->showProgress(0, 2097152);
    processEvents();
    EXPECT_EQ(window->detailLabel()->text(), "2.0 MB downloaded");

    // The failure arrives as an exception_ptr, so an error caught on another thread can be handed
    // over with its type and message intact.
    window->showFailure(std::make_exception_ptr(std::runtime_error("boom")));
    processEvents();
    // The failure names no stage itself. The stage that was current is the one marked red.
    EXPECT_EQ(window->pipelineView()->currentStage(), InstallStage::download);
    EXPECT_TRUE(window->pipelineView()->failed());
    EXPECT_EQ(window->percentLabel()->text(), "ERR");
    EXPECT_TRUE(near(window->percentLabel()->colour(), Theme::danger, 2));
    EXPECT_EQ(window->statusLabel()->text(), "Installation failed");
    EXPECT_EQ(window->detailLabel()->text(), "boom");
    EXPECT_EQ(window->actionButton()->text(), "Close");
    // isHidden() asks whether the button itself was hidden. isVisible() would be no use here,
    // because the window is never shown and its children all report false.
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
    // The key goes to the window itself, as when no control has the focus, so it is the window's
    // own handling of Return that is tested.
    auto pressReturn = [&] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(window->window(), &press);
        QApplication::sendEvent(window->window(), &release);
    };
    // Retry is still hidden, so this Return has to do nothing.
    pressReturn();
    processEvents();
    EXPECT_EQ(window->statusLabel()->text(), "Checking for the latest stable release..."); // nothing started
    EXPECT_EQ(window->detailLabel()->text(), ""); // no run posted its first status

    window->showFailure(std::make_exception_ptr(std::runtime_error("boom")));
    processEvents();
    // The buttons change inside the key handler. The new run's failure comes back as posted work,
    // so until processEvents() is called the checks that follow see the restarted state, however
    // quickly the run fails.
    pressReturn();
    // Retry restored the accent and started a new run, which fails again at once here.
    EXPECT_EQ(window->actionButton()->text(), "Cancel");
    EXPECT_TRUE(window->retryButton()->isHidden());
    // Waits up to 200 * 20 ms = 4 s for the run's failure to be posted and shown, and leaves as
    // soon as Retry is back.
    for (int i = 0; i < 200 && window->retryButton()->isHidden(); ++i) {
        processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(window->retryButton()->isHidden());
    // The message names the configured address, which shows that it comes from a real new run and
    // not from the "boom" shown before.
    EXPECT_NE(window->detailLabel()->text().toStdString().find("127.0.0.1"), std::string::npos)
        << window->detailLabel()->text().toStdString();
}

TEST(Window, EveryControlHasAnAccessibleName) {
    auto window = controller("stable");
    // The search goes through all nested widgets, so the window's own close and minimise controls
    // are included. Either a name or a visible text will do, and the check fails when both are
    // empty.
    for (auto* widget : window->window()->findChildren<QAbstractButton*>()) {
        EXPECT_FALSE(widget->accessibleName().isEmpty() && widget->text().isEmpty());
    }
    EXPECT_FALSE(window->progressBar()->accessibleName().isEmpty());
    EXPECT_FALSE(window->pipelineView()->accessibleName().isEmpty());
    EXPECT_FALSE(window->statusLabel()->accessibleName().isEmpty());
    EXPECT_EQ(window->retryButton()->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
}

TEST(Type, BundledFacesWithRealWeights) {
    // Eight is two families times the four weights tried below.
    EXPECT_EQ(faces().bundledFilesLoaded, 8);
    EXPECT_EQ(faces().system.toStdString(), "Inter");
    EXPECT_EQ(faces().monospaced.toStdString(), "JetBrains Mono");
    struct Case {
        QFont::Weight weight;
        const char* styleName;
    };
    const Case cases[] = {{QFont::Normal, "Regular"}, {QFont::Medium, "Medium"}, {QFont::DemiBold, "SemiBold"},
                          {QFont::Bold, "Bold"}};
    for (const auto kind : {FontKind::system, FontKind::monospaced}) {
        for (const auto& c : cases) {
            // QFontInfo describes the font actually chosen, where QFont would merely repeat the
            // request. A weight without its own file would show up here as another weight or style
            // name.
            const QFontInfo info(scaledFont({kind, 12, c.weight}).font);
            EXPECT_EQ(info.weight(), c.weight) << c.styleName;
            // Spaces are removed so that "Semi Bold" and "SemiBold" compare equal.
            EXPECT_EQ(info.styleName().remove(' ').toStdString(), c.styleName);
        }
    }
    // A missing folder counts as no fonts loaded and is not an error.
    EXPECT_EQ(loadFontFiles("/nonexistent/fonts"), 0);
}

TEST(Type, FractionalSizesKeptAtEveryDevicePixelRatio) {
    // Ten advances of a 0.6-em monospaced face, measured and drawn: 6.3 points each at 10.5.
    for (const double size : {10.5, 12.5, 11.0, 21.0}) {
        // Ten letters of 0.6 em are 6 * size wide: 63 at 10.5. A size rounded to 11 would give 66,
        // far outside the tolerance of 0.05.
        EXPECT_NEAR(textAdvance({FontKind::monospaced, size, QFont::Normal}, "MMMMMMMMMM"), 6 * size, 0.05) << size;
    }
    const TextStyle style{FontKind::monospaced, 10.5, QFont::Bold};
    for (const double ratio : {1.0, 2.0}) {
        // Measures the ink as drawn. Taking the width of one M from that of eleven removes the
        // blank space beside the outer letters and leaves ten advances: 63 points, or 126 device
        // pixels at ratio 2. Advances rounded to 6 pixels would give 60 at ratio 1.
        auto inkWidth = [&](const QString& text) {
            TextLabel label(nullptr, style, Theme::white);
            label.resize(120, 18);
            label.setText(text);
            const auto [first, last] = inkColumns(render(label, ratio), 0, int(18 * ratio));
            return last - first;
        };
        EXPECT_NEAR(inkWidth("MMMMMMMMMMM") - inkWidth("M"), 63 * ratio, 1.0) << "ratio " << ratio;
    }
    // Tabular figures: every digit takes the same room.
    const TextStyle digits{FontKind::monospacedDigits, 11, QFont::Normal};
    // Without tabular figures a changing byte count would make its line shift from one update to
    // the next.
    EXPECT_DOUBLE_EQ(textAdvance(digits, "1111"), textAdvance(digits, "8888"));
    EXPECT_DOUBLE_EQ(textAdvance(digits, "11.1 MB"), textAdvance(digits, "88.8 MB"));
}

TEST(Type, MiddleElisionKeepsBothEnds) {
    const TextStyle style{FontKind::monospacedDigits, 11, QFont::Normal};
    const QString message = "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";
    const QString shown = elidedInMiddle(style, message, 288);
    EXPECT_LE(textAdvance(style, shown), 288);
    // The lower bound shows that no more is cut than the width of 288 calls for.
    EXPECT_GT(textAdvance(style, shown), 270);
    EXPECT_TRUE(shown.startsWith("Failed to connect")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("connect to server")) << shown.toStdString();
    // A text that fits comes back unchanged. With room for nothing, the ellipsis alone is
    // returned, even though it is wider than the limit, so the result is not empty.
    EXPECT_EQ(elidedInMiddle(style, "short", 288), "short");
    EXPECT_EQ(elidedInMiddle(style, message, 1), QString(QChar(0x2026)));
}

TEST(Window, BadgeWidthsAndTheirPixels) {
    struct Case {
        std::string channel;
        int width;
    };
    // "x" shows the minimum width of 40, and the 32 letters show that a long name widens the badge
    // and is not cut.
    const Case cases[] = {{"stable", 54}, {"beta", 42}, {"x", 40}, {std::string(32, 'w'), 218}};
    for (const auto& c : cases) {
        auto window = controller(c.channel);
        QWidget* badge = window->channelBadge();
        EXPECT_EQ(badge->width(), c.width) << c.channel;
        // After the 147-wide title and the 40-wide IDE badge (its 35 raised to the minimum).
        EXPECT_EQ(badge->x(), 100 + 147 + 8 + 40 + 6) << c.channel;
        // Drawn: the border's last column is the badge's last.
        QWidget holder;
        // The holder is 20 wider than the badge, so a border drawn too far out would be found and
        // not clipped away.
        holder.resize(badge->width() + 20, 21);
        // This takes the badge out of the window, and the holder now deletes it. Its position in
        // the window therefore has to be read before this point.
        badge->setParent(&holder);
        badge->move(0, 0);
        // The border is faint on black, hence a threshold of 20 instead of the usual 60.
        const auto [first, last] = inkColumns(render(holder), 0, 21, 20);
        EXPECT_EQ(first, 0) << c.channel;
        EXPECT_EQ(last, c.width - 1) << c.channel;
    }
}

TEST(PipelineStepView, ConnectorsStartTenPointsAfterTheTitles) {
    // Done titles CHECK, DOWNLOAD and VERIFY are 5, 8 and 6 advances of 6.3 points.
    PipelineStepView view(nullptr, WindowLook::stable);
    view.resize(492, 24);
    view.setStage(InstallStage::install);
    const auto image = render(view);
    // The sums are the node's centre, 12 to its title, the title's width and the gap of 10: 67.5,
    // 209.4 and 319.8. The last node has no connector after it.
    const double starts[] = {14 + 12 + 5 * 6.3 + 10, 137 + 12 + 8 * 6.3 + 10, 260 + 12 + 6 * 6.3 + 10};
    for (const double x0 : starts) {
        const int partial = int(std::floor(x0));
        // A pixel well inside the line gives its full brightness, so the edge can be judged as a
        // share of it whatever the line's colour is.
        const double full = image.pixelColor(partial + 4, 12).greenF();
        // Stops here when no line is drawn, since the checks below divide by this value.
        ASSERT_GT(full, 0.1) << x0;
        EXPECT_LT(image.pixelColor(partial - 1, 12).greenF(), 0.1 * full) << x0;
        // A line starting at 67.5 covers half of pixel 67, so that pixel should be half as bright.
        // For 209.4 the share is 0.6 and for 319.8 it is 0.2. A start rounded to whole pixels
        // would fail this.
        EXPECT_NEAR(image.pixelColor(partial, 12).greenF() / full, std::ceil(x0) - x0, 0.15) << x0;
        EXPECT_NEAR(image.pixelColor(partial + 1, 12).greenF() / full, 1.0, 0.1) << x0;
    }
}

TEST(ProgressBar, SweepRunsAtSixtyStepsASecondOfTheClock) {
    // 2.6 s (two cycles' worth of steps) whatever the timer does: often, at 62.5 Hz, late, once.
    const auto span = std::chrono::milliseconds(2600);
    RororizoProgressBar reference(nullptr, WindowLook::stable);
    // 2.6 s * 60 = 156 steps, which is also 2 * 78.
    for (int i = 0; i < 156; ++i) reference.step();
    for (const auto interval : {1, 16, 17, 250, 2600}) {
        RororizoProgressBar bar(nullptr, WindowLook::stable);
        auto now = std::chrono::steady_clock::time_point{};
        // The bar reads this variable as its clock, so changing `now` moves its time and no real
        // waiting is involved.
        bar.setClock([&] { return now; });
        const auto start = now;
        while (now - start < span) {
            // The last interval is shortened to end exactly at 2600 ms. With 250 ms, for example,
            // the eleventh tick would otherwise land at 2750 and take extra steps.
            now = std::min(now + std::chrono::milliseconds(interval), start + span);
            bar.tick();
        }
        // Exact equality is possible because tick() has to make the same number of equal steps as
        // the reference, whatever the spacing of the ticks.
        EXPECT_DOUBLE_EQ(bar.phase(), reference.phase()) << "every " << interval << " ms";
    }
    // A tick before the next step is due moves nothing; a minute late takes every step.
    RororizoProgressBar bar(nullptr, WindowLook::stable);
    auto now = std::chrono::steady_clock::time_point{};
    bar.setClock([&] { return now; });
    // A step is due every 1000 / 60 = 16.67 ms, so 16 ms is just too early.
    now += std::chrono::milliseconds(16);
    bar.tick();
    EXPECT_EQ(bar.phase(), 0);
    // Brings the total to exactly 60 s. The 16 ms of the early tick must still count: 59984 ms
    // alone would make 3599 steps, one short of the 3600 expected.
    now += std::chrono::seconds(60) - std::chrono::milliseconds(16);
    bar.tick();
    RororizoProgressBar stepped(nullptr, WindowLook::stable);
    for (int i = 0; i < 3600; ++i) stepped.step();
    EXPECT_DOUBLE_EQ(bar.phase(), stepped.phase());
}

TEST(Alert, DarkWithTheLiteralAmpersand) {
    DarkAlert alert(nullptr, DarkAlert::Style::informational, "Talvermin IDE is currently running",
                    "Close Talvermin IDE to finish installing the latest version?");
    auto* closeAndInstall = alert.addButton("Close & Install", AlertRole::defaultAction);
    alert.addButton("Cancel", AlertRole::cancel);
    alert.show();
    processEvents();
    EXPECT_EQ(closeAndInstall->title().toStdString(), "Close & Install");
    EXPECT_EQ(closeAndInstall->accessibleName().toStdString(), "Close & Install");
    EXPECT_TRUE(closeAndInstall->shortcut().isEmpty()); // no mnemonic made of the ampersand
    EXPECT_EQ(alert.accessibleName().toStdString(), "Talvermin IDE is currently running");
    EXPECT_EQ(alert.accessibleDescription().toStdString(), "Close Talvermin IDE to finish installing the latest version?");

    const auto image = render(alert);
    for (const QPoint at : {QPoint(200, 8), QPoint(8, image.height() - 30), QPoint(300, image.height() / 2)}) {
        EXPECT_LT(qGray(image.pixel(at)), 40) << at.x() << "," << at.y(); // the dark canvas, not a light dialog
    }
    // The button's title is drawn with its ampersand: its ink is as wide as the literal text.
    const QRect button = closeAndInstall->geometry();
    // The copy leaves out the button's border, 4 at the sides and 6 above and below, so that the
    // ink measured is the title's alone.
    const QImage face = image.copy(button.adjusted(4, 6, -4, -6));
    const auto [first, last] = inkColumns(face, 0, face.height(), 90);
    const double literal = textAdvance(RororizoButton::titleStyle, "Close & Install");
    const double stripped = textAdvance(RororizoButton::titleStyle, "Close Install");
    // Without the ampersand the title would be narrower by that sign and a space, more than the
    // 2.5 allowed. The stripped width is there for the failure message.
    EXPECT_NEAR(last - first + 1, literal, 2.5) << "stripped would be " << stripped;
    // The default button is the primary (accent) one, on the right.
    EXPECT_TRUE(near(closeAndInstall->look().title, Theme::emeraldLight, 2));
    // buttons() keeps the order of adding, so index 1 is Cancel, while the layout puts the default
    // button to its right.
    EXPECT_GT(button.left(), alert.buttons()[1]->geometry().right());
}

TEST(Alert, PaintsTheIconItIsGivenAndPutsTheDefaultButtonOnTheRight) {
    QPixmap red(64, 64);
    red.fill(Qt::red);
    DarkAlert alert(nullptr, DarkAlert::Style::informational, "Talvermin IDE is currently running", "",
                    WindowLook::stable, QIcon(red));
    // Cancel is added first here, the reverse of the test above, so the default button's place on
    // the right must come from its role and not from the order.
    auto* cancel = alert.addButton("Cancel", AlertRole::cancel);
    auto* closeAndInstall = alert.addButton("Close & Install", AlertRole::defaultAction);
    alert.show();
    processEvents();
    const auto image = render(alert);
    EXPECT_TRUE(reddish(image.pixelColor(48, 48))) << image.pixelColor(48, 48).name().toStdString(); // the card's middle
    EXPECT_GT(closeAndInstall->geometry().left(), cancel->geometry().right());
    EXPECT_EQ(alert.defaultButton(), closeAndInstall);
    EXPECT_EQ(alert.cancelButton(), cancel);
}

TEST(Alert, ReturnEscapeAndClose) {
    struct Case {
        const char* name;
        std::vector<std::pair<QString, AlertRole>> buttons;
        std::function<void(DarkAlert&)> act;
        int clicked; // index into the buttons, -1 for none
        // The code passed to QDialog::finished, or -1 when the alert stays open. Accepted is 1 and
        // Rejected is 0, so -1 can't be mistaken for either.
        int result;
    };
    const std::vector<std::pair<QString, AlertRole>> closeOrCancel = {{"Close & Install", AlertRole::defaultAction},
                                                                       {"Cancel", AlertRole::cancel}};
    // The clicked index follows the order of adding, so in closeOrCancel 0 is the default and 1 is
    // Cancel. An alert without buttons supplies its own OK, which serves both Return and Escape,
    // so even Escape ends it as accepted.
    const std::vector<Case> cases = {
        {"Return is the default", closeOrCancel, [](auto& a) { press(&a, Qt::Key_Return); }, 0, QDialog::Accepted},
        {"Enter too", closeOrCancel, [](auto& a) { press(&a, Qt::Key_Enter, Qt::KeypadModifier); }, 0, QDialog::Accepted},
        {"Escape is Cancel", closeOrCancel, [](auto& a) { press(&a, Qt::Key_Escape); }, 1, QDialog::Rejected},
        {"closing is Cancel", closeOrCancel, [](auto& a) { a.close(); }, 1, QDialog::Rejected},
        // Escape goes by the role, whatever the title.
        {"Escape is the cancel role", {{"Quit", AlertRole::defaultAction}, {"Keep Waiting", AlertRole::cancel}},
         [](auto& a) { press(&a, Qt::Key_Escape); }, 1, QDialog::Rejected},
        {"Space does nothing at first", closeOrCancel, [](auto& a) { press(&a, Qt::Key_Space); }, -1, -1},
        // Return presses the button the user moved to; the default only while none has the focus.
        {"Tab to Cancel, then Return", closeOrCancel,
         [](auto& a) {
             // Focus is set directly with the reason a Tab would give. The key is then sent to the
             // focused button, where a real one would arrive, and not to the alert.
             a.buttons()[1]->setFocus(Qt::TabFocusReason);
             press(QApplication::focusWidget(), Qt::Key_Return);
         },
         1, QDialog::Rejected},
        {"Tab to the default, then Return", closeOrCancel,
         [](auto& a) {
             a.buttons()[0]->setFocus(Qt::TabFocusReason);
             press(QApplication::focusWidget(), Qt::Key_Return);
         },
         0, QDialog::Accepted},
        {"no buttons: one OK, Return", {}, [](auto& a) { press(&a, Qt::Key_Return); }, 0, QDialog::Accepted},
        {"no buttons: one OK, Escape", {}, [](auto& a) { press(&a, Qt::Key_Escape); }, 0, QDialog::Accepted},
    };
    for (const auto& c : cases) {
        DarkAlert alert(nullptr, DarkAlert::Style::critical, "Invalid Installer Configuration", "Invalid update channel");
        for (const auto& [title, role] : c.buttons) alert.addButton(title, role);
        int result = -1;
        // close() and the key handlers end the dialog during act(), so the code is recorded by the
        // time the checks run.
        QObject::connect(&alert, &QDialog::finished, [&](int code) { result = code; });
        alert.show();
        // focusWidget() reports a widget of the active window, so the cases that send a key to it
        // need the alert active first.
        alert.activateWindow();
        processEvents();
        auto* focused = QApplication::focusWidget();
        // The cast gives null both when nothing has the focus and when something other than a
        // button has it. Either is accepted.
        EXPECT_EQ(qobject_cast<QAbstractButton*>(focused), nullptr) << c.name << ": no button has the focus at first";
        c.act(alert);
        processEvents();
        if (c.clicked < 0) {
            EXPECT_EQ(alert.clickedButton(), nullptr) << c.name;
            EXPECT_TRUE(alert.isVisible()) << c.name;
        } else {
            // Guards the index below. If an alert without buttons had not added its OK, index 0
            // would be past the end.
            ASSERT_LT(std::size_t(c.clicked), alert.buttons().size()) << c.name;
            EXPECT_EQ(alert.clickedButton(), alert.buttons()[std::size_t(c.clicked)]) << c.name;
            EXPECT_FALSE(alert.isVisible()) << c.name;
        }
        if (c.buttons.empty()) {
            EXPECT_EQ(alert.buttons().front()->title().toStdString(), "OK");
        }
        EXPECT_EQ(result, c.result) << c.name;
    }
}

TEST(Window, FocusStartsOnNoControlRingsWhenFocusedAndNeverFallsToTheCloseControl) {
    auto window = controller("stable");
    window->showWindow();
    processEvents();
    EXPECT_EQ(qobject_cast<QAbstractButton*>(QApplication::focusWidget()), nullptr)
        << "initial focus on " << (QApplication::focusWidget() ? QApplication::focusWidget()->accessibleName().toStdString() : "none");
    // Space presses a focused button. With the focus on Cancel at the start, this would have
    // stopped the run.
    press(window->window(), Qt::Key_Space); // nothing to press: the run goes on
    processEvents();
    EXPECT_EQ(window->actionButton()->text(), "Cancel");

    // A ring shows whenever a button has the keyboard focus, however it got there.
    const auto unfocused = render(*window->actionButton());
    // The unfocused picture is taken first, because the ring is judged by how much it brightens
    // the same edge pixel.
    window->actionButton()->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(window->actionButton()->hasFocus());
    const auto focused = render(*window->actionButton());
    const QColor ring = focused.pixelColor(2, 14), plain = unfocused.pixelColor(2, 14);
    EXPECT_GT(qGray(ring.rgb()), qGray(plain.rgb()) + 80) << ring.name().toStdString();
    EXPECT_TRUE(greenish(ring)) << ring.name().toStdString();

    // Retry by Return with Retry focused: the focus goes back to the window, not the close control.
    window->showFailure(std::make_exception_ptr(std::runtime_error("boom")));
    processEvents();
    window->retryButton()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(window->retryButton()->hasFocus());
    // Retrying hides the button that has the focus, and Qt then passes the focus to the next
    // control in the Tab order. The controller has to move it to the window itself, or a further
    // key could press the close control.
    press(window->retryButton(), Qt::Key_Return);
    EXPECT_TRUE(window->retryButton()->isHidden()); // until the new run fails in turn
    EXPECT_EQ(qobject_cast<QAbstractButton*>(QApplication::focusWidget()), nullptr)
        << "focus on " << (QApplication::focusWidget() ? QApplication::focusWidget()->accessibleName().toStdString() : "none");

    // The close control with the focus shows a ring, not the red of a pointer over it.
    QAbstractButton* close = nullptr;
    for (auto* button : window->window()->findChildren<QAbstractButton*>()) {
        // The action button is itself called "Close" after a failure, so the name alone doesn't
        // identify the window's control.
        if (button->accessibleName() == "Close" && button != window->actionButton()) close = button;
    }
    ASSERT_NE(close, nullptr);
    close->setFocus(Qt::TabFocusReason);
    const auto control = render(*close);
    // The first sample lies inside the control, where its fill would show red. The second is at
    // the top edge, where the ring runs.
    EXPECT_FALSE(reddish(control.pixelColor(control.width() / 2, control.height() / 2 - 3)));
    EXPECT_TRUE(greenish(control.pixelColor(control.width() / 2, 1)));
}

TEST(Window, WholeFailureMessageReachableAndCopied) {
    auto window = controller("stable");
    const std::string message =
        "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server (a long explanation follows)";
    // Sets the stage to download, which the copied report then names.
    window->showDownloadStart("1.4.0", "x64", UpdateManifestFile{"a.zip", "s", 100});
    window->showFailure(std::make_exception_ptr(std::runtime_error(message)));
    processEvents();
    auto* detail = window->detailLabel();
    // shownText() is what fits on the line and text() is the whole message. The tooltip and the
    // accessible description have to carry what the line leaves out.
    EXPECT_NE(detail->shownText().toStdString(), message); // cut in the middle on screen
    EXPECT_EQ(detail->toolTip().toStdString(), message);
    EXPECT_EQ(detail->accessibleDescription().toStdString(), message);

    QShortcut* copy = nullptr;
    for (auto* shortcut : window->window()->findChildren<QShortcut*>()) {
        // Found by its key, with QKeySequence::Copy standing for the platform's own copy shortcut.
        if (shortcut->key() == QKeySequence(QKeySequence::Copy)) copy = shortcut;
    }
    ASSERT_NE(copy, nullptr);
    // Emitting the signal runs what the shortcut is connected to without needing a key event to
    // reach an active window.
    emit copy->activated();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "Installation failed at Download: " + message);

    // The context menu over the detail line offers Copy.
    QGuiApplication::clipboard()->clear();
    QStringList offered;
    QTimer watcher; // acts once the menu is open, inside the menu's own loop
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // The timer fires every 5 ms and keeps trying until the menu is up.
        if (menu == nullptr) return;
        watcher.stop();
        for (auto* action : menu->actions()) offered << action->text();
        if (!menu->actions().isEmpty()) menu->actions().front()->trigger();
        // Closing the menu ends its loop. Until then the sendEvent() below that opened it doesn't
        // return.
        menu->close();
    });
    watcher.start(5);
    QContextMenuEvent request(QContextMenuEvent::Mouse, QPoint(10, 9), detail->mapToGlobal(QPoint(10, 9)));
    QApplication::sendEvent(detail, &request);
    EXPECT_EQ(offered, QStringList{"Copy"});
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "Installation failed at Download: " + message);

    // A short text fits: no tooltip. During a run, Copy gives stage, status and detail.
    window->setStageStatus(InstallStage::verify, "Verifying SHA-512 checksum...", "a.zip");
    processEvents();
    EXPECT_TRUE(window->detailLabel()->toolTip().isEmpty());
    window->copyReport();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "[Verify] Verifying SHA-512 checksum... \u2014 a.zip");
}

// A failure too long for its line keeps its words whole: the address in it is what is shortened.
TEST(Window, AFailureIsShortenedInsideItsAddressNotInItsWords) {
    auto window = controller("beta");
    const std::string message = "Download server returned HTTP 404 for https://updates.example.com/releases/" +
                                std::string(60, 'a') + "/beta/latest-mac.yml.";
    window->showFailure(std::make_exception_ptr(std::runtime_error(message)));
    processEvents();
    auto* detail = window->detailLabel();
    const auto shown = detail->shownText().toStdString();
    EXPECT_TRUE(shown.starts_with("Download server returned HTTP 404 for https:")) << shown;
    EXPECT_TRUE(shown.ends_with(".yml.")) << shown;
    EXPECT_NE(shown.find("\u2026"), std::string::npos) << shown;
    // Measured with the label's own style against its own width, so the test holds if either
    // changes.
    EXPECT_LE(textAdvance(detail->style(), detail->shownText()), detail->width());
    EXPECT_EQ(detail->toolTip().toStdString(), message);
    // A path in quotes, as file errors give it.
    const std::string fileError = "Could not use TMPDIR \"/tmp/a-long-folder-name-for-temporary-files/"
                                  "another-long-folder-name/missing\": No such file or directory";
    window->showFailure(std::make_exception_ptr(std::runtime_error(fileError)));
    processEvents();
    // Here the cut must fall inside the quotes: the opening quote with the start of the path and
    // the closing quote with the reason after it both stay.
    const auto shownFileError = detail->shownText().toStdString();
    EXPECT_TRUE(shownFileError.starts_with("Could not use TMPDIR \"/")) << shownFileError;
    EXPECT_TRUE(shownFileError.ends_with("\": No such file or directory")) << shownFileError;
    // Any other line keeps its cut in the middle.
    window->setStageStatus(InstallStage::check, "Checking...", "https://updates.example.com/" + std::string(200, 'b') + " end");
    processEvents();
    const auto status = detail->shownText().toStdString();
    EXPECT_TRUE(status.starts_with("https://updates.") && status.ends_with("b end")) << status;
}

// A tooltip is drawn in the window's dark colours and its face, not Qt's pale yellow.
TEST(Window, ToolTipsInTheWindowsLook) {
    // Sets the look for the application's tooltips, so it comes before the first one is shown.
    useWindowLookForToolTips();
    auto window = controller("stable");
    window->showWindow();
    processEvents();
    QToolTip::showText(window->window()->mapToGlobal(QPoint(100, 100)), "https://updates.example.com/a/long/address",
                       window->window());
    processEvents();
    QWidget* tip = nullptr;
    for (auto* widget : QApplication::topLevelWidgets()) {
        // Qt draws tooltips with a private class, so the widget can be found only by its class
        // name. A hidden one may linger from earlier, hence the check for visibility.
        if (widget->inherits("QTipLabel") && widget->isVisible()) tip = widget;
    }
    ASSERT_NE(tip, nullptr);
    // grab() includes the widget's own background, which render() above leaves out and which is
    // what has to be checked here.
    const auto image = tip->grab().toImage();
    const QColor background = image.pixelColor(image.width() / 2, 2);
    EXPECT_TRUE(near(background, Theme::canvasMid, 12)) << background.name().toStdString();
    EXPECT_EQ(tip->font().family(), faces().system);
    // Qt keeps one tooltip for the whole application, so it is put away before the next test.
    QToolTip::hideText();
}

// Tab goes as the window reads: its controls at the top left, then Retry, then the action button.
TEST(Window, TabFollowsTheReadingOrder) {
    auto window = controller("stable");
    window->showWindow();
    window->window()->activateWindow();
    processEvents();
    auto tabs = [&](int count) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            QWidget* focused = QApplication::focusWidget();
            // With nothing focused the Tab goes to the window, which moves the focus to the first
            // control.
            press(focused ? focused : window->window(), Qt::Key_Tab);
            processEvents();
            names.push_back(QApplication::focusWidget() ? QApplication::focusWidget()->accessibleName().toStdString() : "none");
        }
        return names;
    };
    EXPECT_EQ(tabs(3), (std::vector<std::string>{"Close", "Minimise", "Cancel"}));
    window->showFailure(std::make_exception_ptr(std::runtime_error("failed")));
    processEvents();
    // Drops the focus left by the first round, so that the second one starts from the window
    // again.
    if (QApplication::focusWidget()) QApplication::focusWidget()->clearFocus();
    // The two "Close" entries are different widgets: first the window's control, last the action
    // button, renamed by the failure.
    EXPECT_EQ(tabs(4), (std::vector<std::string>{"Close", "Minimise", "Retry", "Close"}));
}

// Text from outside shows on one line with its control characters escaped, never as markup, in
// the labels, their tooltips and what Copy gives.
TEST(Window, OutsideTextShowsEscapedAndPlain) {
    // Counts line breaks and tabs, DEL, the range 0x80 to 0x9F and the line separator U+2028,
    // which could split a line without being a control character in the usual sense.
    auto hasControl = [](const QString& text) {
        return std::any_of(text.begin(), text.end(), [](QChar c) {
            return c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F) || c.unicode() == 0x2028;
        });
    };
    // In turn: terminal escape sequences, a line break followed by an imitation status, markup
    // long enough to need a tooltip, and bytes that aren't valid UTF-8 next to a C1 control that
    // is. The last literal is split before "31m" because \x would otherwise take those digits into
    // its number.
    const std::string hostile[] = {
        "\x1b]0;owned\x07\x1b[2J",
        "line one\nline two\r\n[Install] Installed",
        "<img src=\"/etc/passwd\"><b>bold</b> " + std::string(200, 'x'),
        "not UTF-8 \xE9\xFF and \xC2\x9B" "31m and \u2028 separator",
    };
    for (const auto& text : hostile) {
        auto window = controller("stable");
        // The text stands in for the version here, which is worked into the status line.
        window->showDownloadStart(text, "x64", UpdateManifestFile{"a.zip", "s", 100});
        processEvents();
        EXPECT_FALSE(hasControl(window->statusLabel()->text())) << text;
        window->setStageStatus(InstallStage::verify, text, text);
        processEvents();
        EXPECT_FALSE(hasControl(window->statusLabel()->text())) << text;
        EXPECT_FALSE(hasControl(window->detailLabel()->text())) << text;
        // The 200 letters at the end make the message too long for its line whatever the text, so
        // a tooltip must be there to check.
        window->showFailure(std::make_exception_ptr(std::runtime_error("codesign failed: " + text + " " + std::string(200, 'y'))));
        processEvents();
        auto* detail = window->detailLabel();
        EXPECT_FALSE(hasControl(detail->text())) << text;
        EXPECT_FALSE(detail->toolTip().isEmpty()) << text;
        // Whatever the tooltip is written in, it reads as the text itself.
        QTextDocument tip;
        // Qt guesses whether a tooltip is markup. The test reads it by the same guess, so a
        // tooltip may be plain or escaped as HTML, provided that what the user sees equals the
        // label's text.
        if (Qt::mightBeRichText(detail->toolTip())) tip.setHtml(detail->toolTip());
        else tip.setPlainText(detail->toolTip());
        EXPECT_EQ(tip.toPlainText(), detail->text()) << text;
        window->copyReport();
        EXPECT_FALSE(hasControl(QGuiApplication::clipboard()->text())) << text;
    }
}

int main(int argc, char** argv) {
    // The platform is chosen when QApplication is constructed, so this has to come first. It lets
    // the tests run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets and fonts need the application object, so it is made before the tests and outlives
    // them.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
