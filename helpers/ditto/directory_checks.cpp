/*
 * Looks for entries whose bytes overlap or use Deflate64 while summing their declared sizes, and
 * offers helpers for free space, readable sizes and a shared byte limit. Records go through `add`
 * one by one, then `finish` gives the verdict. Records in order need just the furthest end so far;
 * otherwise their spans are gathered and sorted in `finish`.
 */
#include "directory_checks.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <sys/statvfs.h>

namespace fs = std::filesystem;

namespace talvermin::ditto {
namespace {

constexpr unsigned deflate64 = 9;
constexpr std::int64_t localHeaderSize = 30; // its fixed part

// `b` must not be negative, or the subtraction that guards the sum would itself overflow.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

} // namespace

DirectoryChecks::Span DirectoryChecks::spanOf(const CentralDirectory::Record& record,
                                              std::optional<std::int64_t> headerLength) {
    // Without a length read from the entry, its extra field is not counted: a 7-byte name gives 30
    // + 7 = 37, and 100 compressed bytes at offset 0 then span 0 to 137.
    const auto header = headerLength.value_or(localHeaderSize + static_cast<std::int64_t>(record.name.size()));
    const auto length = saturatingAdd(header, record.compressedSize);
    return {record.localHeader, saturatingAdd(record.localHeader, length), record.position};
}

void DirectoryChecks::add(const CentralDirectory::Record& record, std::optional<std::int64_t> headerLength) {
    declared_ = saturatingAdd(declared_, record.uncompressedSize);
    if (deflate64_.empty() && record.method == deflate64 && record.uncompressedSize > 0) deflate64_ = record.name;
    const auto span = spanOf(record, headerLength);
    if (!inOrder_) {
        spans_.push_back(span);
        return;
    }
    // `to` is exclusive: after a span ending at 137, an entry starting at 137 is fine and one at
    // 136 shares a byte.
    if (span.from < reach_ && sharedData_.empty()) sharedData_ = record.name;
    reach_ = std::max(reach_, span.to);
}

std::optional<helpers::Problem> DirectoryChecks::finish(const CentralDirectory& directory) {
    if (!inOrder_) {
        // Sorted by start, an overlap shows against the furthest end so far. Among equal starts
        // the later directory record is the one named.
        std::sort(spans_.begin(), spans_.end(), [](const Span& a, const Span& b) {
            return a.from != b.from ? a.from < b.from : a.record < b.record;
        });
        std::int64_t reach = -1;
        for (const auto& span : spans_) {
            if (span.from < reach) {
                // Spans hold no names, so the record is read again for its name, with a small
                // read-ahead.
                auto again = directory.from(span.record, 4096);
                if (const auto record = again.next()) sharedData_ = record->name;
                break;
            }
            reach = std::max(reach, span.to);
        }
        std::vector<Span>().swap(spans_);
    }
    if (!sharedData_.empty()) return helpers::Problem{"entries share data in the archive (a zip bomb?): " + sharedData_};
    if (!deflate64_.empty()) return deflate64Problem(deflate64_);
    return std::nullopt;
}

helpers::Problem deflate64Problem(const std::string& name) {
    return helpers::Problem{name +
                            ": compressed with Deflate64, which cannot be unpacked; zip it again with the standard Deflate method"};
}

std::optional<std::int64_t> freeSpace(const fs::path& path) {
    auto at = path.empty() ? fs::path(".") : path;
    for (;;) {
        struct statvfs info {};
        if (::statvfs(at.c_str(), &info) == 0) {
            const auto blocks = static_cast<unsigned long long>(info.f_bavail);
            const auto size = static_cast<unsigned long long>(info.f_frsize);
            const auto limit = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
            // Dividing first keeps the product from overflowing.
            if (size != 0 && blocks > limit / size) return std::numeric_limits<std::int64_t>::max();
            return static_cast<std::int64_t>(blocks * size);
        }
        // Climbs only while the path is missing: "out/new" is tried, then "out", then ".".
        if (errno != ENOENT || !at.has_relative_path()) return std::nullopt;
        at = at.parent_path();
        if (at.empty()) at = ".";
    }
}

std::string describeSize(std::int64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    // Rounded as printed, so that 999,960 bytes reads "1.0 MB" and not "1000.0 KB".
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        // 2,000,000,000 bytes start as 2,000,000 KB and take two more divisions to read "2.0 GB".
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

bool ByteBudget::take(std::int64_t bytes) {
    // Adding before checking gives each thread its own place in the count. With limit 100 and 90
    // used, taking 20 sees 90 > 80, is undone and refused.
    const auto before = used_.fetch_add(bytes);
    if (before <= limit_ - bytes) return true;
    used_.fetch_sub(bytes);
    return false;
}

} // namespace talvermin::ditto
