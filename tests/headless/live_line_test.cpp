// The headless front end's live download line and the speed it shows.
#include <gtest/gtest.h>

#include <algorithm>

#include "headless_display.hpp"
#include "main_queue.hpp"

using namespace std::chrono_literals;
using talvermin::headless::liveProgressLine;
using talvermin::headless::TransferRate;

namespace {

constexpr std::int64_t MiB = 1048576;

int columnsOf(const std::string& text) {
    return int(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string bar(int filled, int cells) {
    std::string text = "[";
    for (int i = 0; i < cells; ++i) text += i < filled ? "\u2588" : "\u2591";
    return text + "] ";
}

} // namespace

TEST(LiveLine, FittedToTheTerminal) {
    // 22.0 MB of 48.3 MB at 3.2 MB/s: 45%, 8.2 s left.
    const std::int64_t total = 50646016, written = 23068672;
    const double rate = 3.2 * MiB;
    struct Case {
        std::int64_t total;
        std::optional<double> rate;
        int columns;
        std::string line;
    };
    const Case cases[] = {
        {total, rate, 100, "[Download] " + bar(13, 30) + " 45%  22.0 MB / 48.3 MB  3.2 MB/s  0:09 left"},
        {total, rate, 70, "[Download] " + bar(5, 11) + " 45%  22.0 MB / 48.3 MB  3.2 MB/s  0:09 left"},
        {total, rate, 60, "[Download]  45%  22.0 MB / 48.3 MB  3.2 MB/s  0:09 left"},
        {total, rate, 50, "[Download]  45%  22.0 MB / 48.3 MB  3.2 MB/s"},
        {total, rate, 40, "[Download]  45%  22.0 MB / 48.3 MB"},
        {total, rate, 30, "[Download]  45%"}, // the byte counts whole, or not at all
        {total, rate, 12, "45%"},
        {total, rate, 3, ""},
        {0, rate, 20, "22.0 MB downloaded"},
        {total, std::nullopt, 100, "[Download] " + bar(13, 30) + " 45%  22.0 MB / 48.3 MB"},
        {total, 0.05 * MiB, 100, "[Download] " + bar(13, 30) + " 45%  22.0 MB / 48.3 MB  51 KB/s  8:46 left"},
        {total, 1.0, 100, "[Download] " + bar(13, 30) + " 45%  22.0 MB / 48.3 MB  0 KB/s"}, // years: no time left
        {0, rate, 100, "[Download] 22.0 MB downloaded  3.2 MB/s"},
        {written, rate, 100, "[Download] " + bar(30, 30) + "100%  22.0 MB / 22.0 MB  3.2 MB/s  0:00 left"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(liveProgressLine(c.total, written, c.rate, c.columns), c.line) << c.columns << " columns";
    }
    // Never into the last column, whatever the width, and never a number cut short.
    for (int columns = 1; columns <= 200; ++columns) {
        const auto line = liveProgressLine(total, written, rate, columns);
        EXPECT_LE(columnsOf(line), columns - 1) << columns;
        const bool whole = line.empty() || line.ends_with("%") || line.ends_with(" MB") || line.ends_with("/s") ||
                           line.ends_with(" left");
        EXPECT_TRUE(whole) << columns << ": " << line;
    }
}

TEST(LiveLine, SpeedOverTheLastSeconds) {
    TransferRate rate;
    const auto start = TransferRate::Clock::time_point{};
    rate.add(start, 0);
    rate.add(start + 300ms, MiB);
    EXPECT_EQ(rate.bytesPerSecond(), std::nullopt); // too short to tell
    rate.add(start + 1s, 2 * MiB);
    EXPECT_DOUBLE_EQ(*rate.bytesPerSecond(), 2.0 * MiB);
    // 1 MiB/s for 5 s, then 3 MiB/s for 5 s: only the last seconds count.
    TransferRate changing;
    std::int64_t written = 0;
    for (int tenth = 0; tenth <= 100; ++tenth) {
        changing.add(start + tenth * 100ms, written);
        written += tenth < 50 ? MiB / 10 : 3 * MiB / 10;
    }
    EXPECT_NEAR(*changing.bytesPerSecond(), 3.0 * MiB, 0.01 * MiB);
    // A stall: nothing more arrives, and after a few seconds the speed says so.
    for (int tenth = 101; tenth <= 140; ++tenth) changing.add(start + tenth * 100ms, written);
    EXPECT_DOUBLE_EQ(*changing.bytesPerSecond(), 0.0);
}

// The main loop's timers, which keep the live line fresh while a download stalls.
TEST(MainQueue, TimersRunInTheOrderOfTheirTime) {
    talvermin::headless::MainQueue queue;
    std::vector<int> order;
    queue.postAfter(30ms, [&] {
        order.push_back(2);
        queue.stop(7);
    });
    queue.postAfter(10ms, [&] { order.push_back(1); });
    queue.post([&] { order.push_back(0); });
    EXPECT_EQ(queue.run(), 7);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}
