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
    const std::string full = "  45%  22.0 MB / 48.3 MB  3.20 MB/s     0:09 left";
    struct Case {
        std::int64_t total;
        std::optional<double> rate;
        int columns;
        std::string line;
    };
    const Case cases[] = {
        {total, rate, 100, "[Download] " + bar(13, 30) + full.substr(1)},
        {total, rate, 75, "[Download] " + bar(5, 12) + full.substr(1)},
        {total, rate, 72, "[Download]" + full}, // no room for the shortest bar
        {total, rate, 60, "[Download]" + full},
        {total, rate, 50, "[Download]  45%  22.0 MB / 48.3 MB  3.20 MB/s"},
        {total, rate, 40, "[Download]  45%  22.0 MB / 48.3 MB"},
        {total, rate, 30, "[Download]  45%"}, // the byte counts whole, or not at all
        {total, rate, 12, "45%"},
        {total, rate, 3, ""},
        {0, rate, 20, "22.0 MB downloaded"},
        {total, std::nullopt, 100, "[Download] " + bar(13, 30) + " 45%  22.0 MB / 48.3 MB"},
        {total, 0.05 * MiB, 100, "[Download] " + bar(13, 30) + " 45%  22.0 MB / 48.3 MB  51.2 KB/s     8:46 left"},
        {total, 1.0, 100, "[Download] " + bar(13, 30) + " 45%  22.0 MB / 48.3 MB     0 KB/s"}, // years: no time left
        {0, rate, 100, "[Download] 22.0 MB downloaded  3.20 MB/s"},
        {written, rate, 100, "[Download] " + bar(30, 30) + "100%  22.0 MB / 22.0 MB  3.20 MB/s     0:00 left"},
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

// For one terminal width and one download, the bar keeps its size and everything after it its
// place, whether the speed is known, stalls or changes by orders of magnitude.
TEST(LiveLine, TheBarNeverChangesItsWidth) {
    const std::int64_t total = 5LL << 30; // 5 GB, its sizes in GB
    for (int columns : {40, 64, 80, 100, 200}) {
        for (bool ascii : {false, true}) {
            std::optional<std::size_t> barEnd, sizesEnd;
            for (const std::optional<double> rate : {std::optional<double>(), std::optional<double>(10.0), std::optional<double>(195.0 * 1024),
                                                     std::optional<double>(3.2 * MiB), std::optional<double>(250.0 * MiB)}) {
                for (const std::int64_t written : {std::int64_t{0}, std::int64_t{123456789}, total / 2, total}) {
                    const auto line = liveProgressLine(total, written, rate, columns, ascii);
                    if (ascii) {
                        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return (c & 0x80) == 0; })) << line;
                    }
                    std::string flat; // one byte a column
                    for (char c : line) {
                        if ((c & 0xC0) != 0x80) flat += c;
                    }
                    const auto end = flat.find("] ");
                    const auto sizes = flat.find(" GB", flat.find(" / "));
                    if (!barEnd) barEnd = end, sizesEnd = sizes;
                    EXPECT_EQ(end, *barEnd) << columns << ": " << line;
                    EXPECT_EQ(sizes, *sizesEnd) << columns << ": " << line;
                }
            }
        }
    }
}

TEST(LiveLine, SpeedsAndSizesInFiguresThatReadAtAGlance) {
    const std::pair<double, std::string> rates[] = {
        {0, "0 KB/s"}, {10, "0.01 KB/s"}, {195.0 * 1024, "195 KB/s"}, {0.1 * MiB, "102 KB/s"}, {1.5 * MiB, "1.50 MB/s"},
        {12.34 * MiB, "12.3 MB/s"}, {123.4 * MiB, "123 MB/s"}, {2048.0 * MiB, "2.00 GB/s"},
    };
    for (const auto& [bytes, text] : rates) EXPECT_EQ(talvermin::headless::rateText(bytes), text) << bytes;
    const std::pair<std::int64_t, std::string> sizes[] = {
        {0, "0.0 MB"}, {327 * MiB + MiB / 2, "327.5 MB"}, {1023 * MiB, "1023.0 MB"}, {1024 * MiB - 1, "1.00 GB"},
        {4608 * MiB, "4.50 GB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(talvermin::headless::sizeText(bytes), text) << bytes;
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
