#pragma once
// The support log: what each run did, appended to one file that keeps the last few runs, for a
// user to send when an install went wrong. It never makes a run fail: a log that cannot be
// written is simply not written.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace talvermin {

class SupportLog {
public:
    // $XDG_STATE_HOME/talvermin-ide-installer/install.log, else ~/.local/state/... ($HOME, else
    // the password database); empty when there is no home to put it in.
    static std::filesystem::path defaultFile();

    // Starts this run's part of `file`: the earlier runs beyond the last `keptRuns` - 1 go, then
    // a header with the time, the process and the command line (URLs without credentials). A
    // folder it makes is private (0700) and a file it makes is the user's alone (0600); a link
    // in the file's place is not followed (and nothing is logged). Runs that overlap share it.
    SupportLog(std::filesystem::path file, const std::vector<std::string>& arguments, int keptRuns = 5);
    SupportLog(const SupportLog&) = delete;
    SupportLog& operator=(const SupportLog&) = delete;
    ~SupportLog();

    // One line (several for a text of several lines), after the seconds since the run began;
    // escaped as shown text. Any thread.
    void write(std::string_view text);

    // Where it is written; empty when it could not be opened.
    const std::filesystem::path& file() const { return file_; }

private:
    std::mutex mutex_;
    int fd_ = -1;
    std::filesystem::path file_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

} // namespace talvermin
