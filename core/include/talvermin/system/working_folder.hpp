#pragma once
// The private working folder of one install run: "talvermin-ide-installer-{UUID}" in the
// temporary folder, holding the archive and the unpacked application.
//
// The run holds a lock on it from its creation to its removal, so that a later run can tell the
// folder of a run that was killed (nobody holds its lock: it is removed) from one in use.
// It is removed exactly once: whichever path ends the run calls remove(), and a caller that
// comes while a removal is under way waits for that removal to finish instead of cutting it
// short. Safe to use from any thread.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "talvermin/system/file_descriptor.hpp"

namespace talvermin {

class WorkingFolder {
public:
    static constexpr std::string_view namePrefix = "talvermin-ide-installer-";

    // Names a fresh folder (a new UUID) in `temporaryFolder`; nothing is created yet.
    explicit WorkingFolder(const std::filesystem::path& temporaryFolder);
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    // Its path; final once create() has returned.
    std::filesystem::path path() const;

    // Creates the folder, private to this user (0700), and takes its lock; never waits. Throws
    // the file system's error, or InstallerStepError::userCancelled when remove() has already run.
    void create();

    // Removes the working folders that killed runs left in the same temporary folder: only
    // names of exactly this form, folders of this user, whose lock nobody holds. Never fails;
    // a stop request ends it between items.
    void removeAbandonedSiblings(std::stop_token stop) const;

    // Removes the folder whole and lets its lock go; later calls do nothing. A call that comes
    // while another thread removes it returns when that removal has finished. `beforeRemoving`
    // (tests) runs once the removal is under way, before the first item goes.
    void remove(const std::function<void()>& beforeRemoving = {});

private:
    enum class State { named, created, removing, removed };

    const std::filesystem::path temporaryFolder_;
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::condition_variable removalFinished_;
    State state_ = State::named;
    FileDescriptor lock_;
};

} // namespace talvermin
