#include "talvermin/system/support_log.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "talvermin/net/url.hpp"
#include "talvermin/text/text.hpp"

namespace fs = std::filesystem;

namespace talvermin {
namespace {

constexpr std::string_view runHeader = "=== ";
// An older log beyond this size is cut to its end first: the log stays small whatever happened.
constexpr std::uintmax_t largestKeptLog = 4u << 20;

// The earlier runs of the log, the last `kept` of them, as text.
std::string earlierRuns(const fs::path& file, int kept) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (!error && size > largestKeptLog) in.seekg(static_cast<std::streamoff>(size - largestKeptLog));
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) == std::string::npos ? text.size() : text.find('\n', at) + 1) {
        if (std::string_view(text).substr(at).starts_with(runHeader)) starts.push_back(at);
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
        fs::create_directories(folder, error);
        if (error) return;
        ::chmod(folder.c_str(), 0700);
    }
    // The runs kept are written anew beside the log and put in its place in one step.
    const std::string kept = earlierRuns(file, keptRuns - 1);
    const fs::path draft = file.string() + ".new";
    const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    out_ = ::fdopen(fd, "w");
    if (out_ == nullptr) {
        ::close(fd);
        return;
    }
    std::fwrite(kept.data(), 1, kept.size(), out_);
    if (std::fflush(out_) != 0 || ::rename(draft.c_str(), file.c_str()) != 0) {
        std::fclose(out_);
        out_ = nullptr;
        ::unlink(draft.c_str());
        return;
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
    std::fprintf(out_, "%s\n", header.c_str());
    std::fflush(out_);
}

SupportLog::~SupportLog() {
    if (out_ != nullptr) std::fclose(out_);
}

void SupportLog::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (out_ == nullptr) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const auto lines = text::shownSafelyByLine(text);
    std::string_view rest = lines;
    bool first = true;
    while (first || !rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        if (first) std::fprintf(out_, "%8.3f  %.*s\n", seconds, static_cast<int>(line.size()), line.data());
        else std::fprintf(out_, "          %.*s\n", static_cast<int>(line.size()), line.data());
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        first = false;
    }
    std::fflush(out_);
}

} // namespace talvermin
