#include "talvermin/system/support_log.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "talvermin/net/url.hpp"
#include "talvermin/platform/files.hpp"
#include "talvermin/system/file_tree.hpp"
#include "talvermin/text/text.hpp"

namespace fs = std::filesystem;

namespace talvermin {
namespace {

constexpr std::string_view runHeader = "=== ";
// An older log beyond this size is cut to its end first: the log stays small whatever happened.
constexpr std::uintmax_t largestKeptLog = 4u << 20;

// The log's runs from the last `kept` on: the text to keep, read from the open log.
std::string lastRuns(int fd, int kept) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return {};
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    const auto from = size > largestKeptLog ? size - largestKeptLog : 0;
    std::string text(static_cast<std::size_t>(size - from), '\0');
    std::size_t read = 0;
    while (read < text.size()) {
        const auto count = ::pread(fd, text.data() + read, text.size() - read, static_cast<off_t>(from + read));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        read += static_cast<std::size_t>(count);
    }
    text.resize(read);
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < text.size();) {
        if (std::string_view(text).substr(at).starts_with(runHeader)) starts.push_back(at);
        const auto next = text.find('\n', at);
        at = next == std::string::npos ? text.size() : next + 1;
    }
    if (starts.empty() || kept <= 0) return {};
    const auto first = starts.size() > static_cast<std::size_t>(kept) ? starts[starts.size() - kept] : starts.front();
    return text.substr(first);
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

} // namespace

fs::path SupportLog::defaultFile() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
        return fs::path(state) / "talvermin-ide-installer/install.log";
    }
    std::string home;
    if (const char* value = std::getenv("HOME"); value != nullptr && *value == '/') {
        home = value;
    } else if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
        home = user->pw_dir;
    }
    if (home.empty()) return {};
    return fs::path(home) / ".local/state/talvermin-ide-installer/install.log";
}

SupportLog::SupportLog(fs::path file, const std::vector<std::string>& arguments, int keptRuns) {
    if (file.empty()) return;
    std::error_code error;
    const auto folder = file.parent_path();
    if (!fs::exists(folder, error)) {
        // Every folder made on the way is the user's alone, whatever the umask.
        try {
            createFolders(folder, fs::perms(0700));
        } catch (const std::exception&) {
            return;
        }
    }
    // One file that every run appends to; runs that overlap share it. Trimming the runs of old
    // happens in place under the file's lock, and every entry is one append.
    fd_ = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_EX);
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    const std::string kept = lastRuns(fd_, keptRuns - 1);
    if (kept.size() != static_cast<std::size_t>(info.st_size)) {
        if (::ftruncate(fd_, 0) == 0) platform::writeAll(fd_, kept);
    }
    file_ = std::move(file);
    std::string header = std::string(runHeader) + utcNow() + ", process " + std::to_string(::getpid()) + ":";
    for (const auto& argument : arguments) {
        // "--updates-url=https://user:password@host/": the value is the address.
        const auto equals = argument.find('=');
        const auto shown = equals == std::string::npos
                               ? withoutCredentials(argument)
                               : argument.substr(0, equals + 1) + withoutCredentials(argument.substr(equals + 1));
        header += " " + text::shownSafely(shown);
    }
    platform::writeAll(fd_, header + "\n");
    ::flock(fd_, LOCK_UN);
}

SupportLog::~SupportLog() {
    if (fd_ >= 0) ::close(fd_);
}

void SupportLog::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // The process first: runs that overlap write between each other's lines.
    char time[48];
    std::snprintf(time, sizeof time, "%d %8.3f  ", static_cast<int>(::getpid()), seconds);
    std::string entry = time;
    // The lines after the first indented, so that none can pass for a line of the log's own.
    for (const char c : text::shownSafelyByLine(text)) {
        entry += c;
        if (c == '\n') entry.append(std::string_view(time).size(), ' ');
    }
    entry += '\n';
    platform::writeAll(fd_, entry); // one append: the entries of runs that overlap never mix
}

} // namespace talvermin
