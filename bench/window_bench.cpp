// The window under load and at start-up.
//   window_bench latency UPDATES_URL HELPERS_DIR APPS_DIR
//       installs from UPDATES_URL with the real window and measures how long work posted to
//       the main thread waits while the download runs at full speed (every progress report
//       is posted); prints the p50, p99 and max.
//   window_bench startup ROUNDS
//       times process start to first painted window, the installer's against an empty Qt
//       window of the same size, in alternating runs; prints the ratio of the medians.
//   window_bench first-paint installer|empty   (used by startup)
#include <QApplication>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "bench_util.hpp"
#include "installer_window.hpp"

using namespace std::chrono;

namespace {

class EmptyWindow : public QWidget {
public:
    std::function<void()> onPaint;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
        if (onPaint) std::exchange(onPaint, nullptr)();
    }
};

// Reports the first paint of `window` on standard output and quits.
class FirstPaintWatcher : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !done_) {
            done_ = true;
            QTimer::singleShot(0, [] {
                std::printf("painted\n");
                std::fflush(stdout);
                QCoreApplication::exit(0);
            });
        }
        return false;
    }

private:
    bool done_ = false;
};

int firstPaint(int argc, char** argv, bool installer) {
    QApplication application(argc, argv);
    FirstPaintWatcher watcher;
    if (installer) {
        auto config = talvermin::InstallerConfiguration::load({"installer"}, {});
        talvermin::qt::InstallerWindowController controller(config, talvermin::SystemContext::current());
        for (auto* child : controller.window()->findChildren<QWidget*>()) child->installEventFilter(&watcher);
        controller.showWindow();
        return QApplication::exec();
    }
    EmptyWindow window;
    window.setFixedSize(540, 300);
    window.installEventFilter(&watcher);
    window.show();
    return QApplication::exec();
}

double timeFirstPaint(const char* self, const char* which) {
    const auto start = steady_clock::now();
    talvermin::test::ChildProcess child(self, {"first-paint", which}, {.standardOutput = talvermin::test::Sink::pipe()});
    if (!child.waitFor("\n", minutes(1))) {
        std::fprintf(stderr, "first-paint %s failed\n", which);
        std::exit(1);
    }
    const double elapsed = bench::secondsSince(start);
    child.finish();
    return elapsed;
}

int startup(const char* self, int rounds) {
    timeFirstPaint(self, "installer"); // warm the file cache
    timeFirstPaint(self, "empty");
    std::vector<double> ours, empty;
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(timeFirstPaint(self, "installer"));
        empty.push_back(timeFirstPaint(self, "empty"));
        std::printf("round %d: installer window %.1f ms, empty window %.1f ms\n", i + 1, ours.back() * 1e3, empty.back() * 1e3);
    }
    const double ratio = bench::median(ours) / bench::median(empty);
    std::printf("first paint ratio %.2f (goal <= 1.5): installer %.1f ms, empty Qt window %.1f ms\n", ratio,
                bench::median(ours) * 1e3, bench::median(empty) * 1e3);
    return 0;
}

int latency(int argc, char** argv) {
    QApplication application(argc, argv);
    auto config = talvermin::InstallerConfiguration::load({"installer", std::string("--updates-url=") + argv[2]}, {});
    talvermin::SystemContext context{talvermin::ToolPaths::inFolder(argv[3]), argv[4], std::string(argv[4]) + "/user", {}};
    talvermin::PipelineOptions options;
    options.launch = false;
    talvermin::qt::InstallerWindowController controller(config, context, options);
    controller.showWindow();

    // A probe thread posts a timestamped no-op every 2 ms; the main thread records how long
    // each one waited. Only probes posted during the download count.
    std::vector<double> waits;
    std::atomic<bool> stop{false};
    std::thread probe([&] {
        while (!stop) {
            const auto posted = steady_clock::now();
            QMetaObject::invokeMethod(&controller, [&, posted] {
                if (controller.currentStage() == talvermin::InstallStage::download) {
                    waits.push_back(duration<double, std::milli>(steady_clock::now() - posted).count());
                }
            }, Qt::QueuedConnection);
            std::this_thread::sleep_for(2ms);
        }
    });
    controller.startInstall();
    const int status = QApplication::exec();
    stop = true;
    probe.join();
    QCoreApplication::processEvents();
    if (status != 0 || waits.empty()) {
        std::fprintf(stderr, "the install did not complete (status %d, %zu probes)\n", status, waits.size());
        return 1;
    }
    std::sort(waits.begin(), waits.end());
    auto percentile = [&](double p) { return waits[std::min(waits.size() - 1, std::size_t(p * double(waits.size())))]; };
    std::printf("%zu probes during the download: p50 %.2f ms, max %.2f ms\n", waits.size(), percentile(0.5), waits.back());
    std::printf("main-thread latency p99 %.2f ms (goal <= 16)\n", percentile(0.99));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "first-paint" && argc > 2) return firstPaint(argc, argv, std::string(argv[2]) == "installer");
    if (mode == "startup") return startup(argv[0], argc > 2 ? std::atoi(argv[2]) : 9);
    if (mode == "latency" && argc > 4) return latency(argc, argv);
    std::fprintf(stderr, "usage: window_bench latency UPDATES_URL HELPERS_DIR APPS_DIR | startup [ROUNDS]\n");
    return 2;
}
