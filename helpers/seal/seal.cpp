#include "seal.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <plist/plist.h>
#include <span>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "signature.hpp"
#include "talvermin/system/file_descriptor.hpp"
#include "talvermin/system/file_digest.hpp"
#include "talvermin/system/file_error.hpp"
#include "talvermin/text/text.hpp"

namespace fs = std::filesystem;

namespace talvermin::seal {
namespace {

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

bool isNestedCodeName(const fs::path& name) {
    static const char* const extensions[] = {".app", ".framework", ".appex", ".xpc", ".bundle", ".plugin"};
    const auto extension = text::lowercased(name.extension().string());
    for (const char* candidate : extensions) {
        if (extension == candidate) return true;
    }
    return false;
}

bool hasOwnSeal(const fs::path& folder) {
    std::error_code error;
    return fs::is_regular_file(folder / sealFolder(folder) / "CodeResources", error);
}

bool writableByOthers(fs::perms permissions) {
    return (permissions & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none;
}

// The seal folder must be a real folder holding only the seal and its signature, as regular
// files: whatever else lies there is sealed by nothing.
std::vector<std::string> sealFolderProblems(const fs::path& bundle) {
    const auto relative = sealFolder(bundle);
    const auto folder = bundle / relative;
    std::error_code error;
    const auto status = fs::symlink_status(folder, error);
    if (!fs::is_directory(status)) return {"the seal folder is not a real folder: " + relative};
    std::vector<std::string> problems;
    if (writableByOthers(status.permissions())) problems.push_back("writable by group or others: " + relative);
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const auto name = it->path().filename().string();
        const auto itemStatus = it->symlink_status(error);
        if ((name != "CodeResources" && name != "CodeSignature") || !fs::is_regular_file(itemStatus)) {
            problems.push_back("unsealed item in the seal folder: " + relative + "/" + name);
        } else if (writableByOthers(itemStatus.permissions())) {
            problems.push_back("writable by group or others: " + relative + "/" + name);
        }
    }
    if (error) problems.push_back("the seal folder cannot be read: " + relative + ": " + error.message());
    return problems;
}

std::string linkProblem(const fs::path& bundle, const std::string& key, const std::string& target) {
    if (target.empty()) return "symbolic link is empty: " + key;
    if (target.front() == '/') return "symbolic link is absolute: " + key;
    const auto lexical = (fs::path(key).parent_path() / target).lexically_normal();
    const auto first = lexical.begin() == lexical.end() ? fs::path() : *lexical.begin();
    if (lexical.empty() || first == "..") return "symbolic link leads outside the bundle: " + key;
    // Links through other links can still climb out: check where the target really leads, as
    // far as it exists (the rest is taken as written), whether or not it ends anywhere.
    std::error_code error;
    const auto real = fs::weakly_canonical(bundle / fs::path(key).parent_path() / target, error);
    if (error) return "symbolic link cannot be resolved: " + key;
    const auto root = fs::canonical(bundle, error);
    const auto relative = real.lexically_relative(root);
    if (error || relative.empty() || *relative.begin() == "..") return "symbolic link leads outside the bundle: " + key;
    return {};
}

} // namespace

FileDescriptor openSealFile(const fs::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > maximumSealSize) {
        return {};
    }
    return file;
}

std::optional<std::string> readFileBytes(const fs::path& path) {
    const auto file = openSealFile(path);
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0) return std::nullopt;
    // Sized once from the open file.
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break; // shorter than it was: what is there is the seal
        filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    return bytes;
}

std::string sealFolder(const fs::path& bundle) {
    // Only a framework keeps its seal at the top; any other bundle keeps it in Contents (which
    // must then be a real folder for its seal folder to be one).
    return text::lowercased(bundle.extension().string()) == ".framework" ? "_CodeSignature" : "Contents/_CodeSignature";
}

namespace {

// The children of an open folder in the byte order of their keys. A folder's contents follow
// its name and "/", so that "a.b" comes before everything in "a/": folders are listed with that
// "/". The listing's own types are taken where the file system gives them. Where an item could
// not be looked at by its whole path (the folder may be read but not searched, or the path is
// too long for the system), it is looked at that way, so that the listing fails at the first
// such item in the listing's own order and says why.
std::vector<std::string> childrenInKeyOrder(const FileDescriptor& folder, const fs::path& path) {
    const bool searchable = ::faccessat(folder.get(), ".", X_OK, AT_EACCESS) == 0;
    auto failure = [&](const char* what) {
        return fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
    };
    FileDescriptor listing(::dup(folder.get()));
    DIR* directory = listing ? ::fdopendir(listing.get()) : nullptr;
    if (directory == nullptr) throw failure("directory iterator cannot open directory");
    listing.release(); // closedir closes it
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(directory, ::closedir);
    ::rewinddir(directory); // the duplicate shares its position with `folder`
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            if (errno != 0) throw failure("directory iterator cannot advance");
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (auto item = path / name; !searchable || entry->d_type == DT_UNKNOWN || item.native().size() >= PATH_MAX) {
            struct stat info {};
            if (::lstat(item.c_str(), &info) != 0) throwFileError("inspect", item);
            isFolder = S_ISDIR(info.st_mode);
        }
        if (isFolder) name += '/';
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Folders this deep or deeper are not held open while the walk is in them (a bundle may nest
// deeper than a process may hold files open); their items are looked at by their whole path.
constexpr std::size_t foldersHeldOpen = 64;

// Visits everything below `root` in key order, a folder before its contents, links not
// followed; skips whatever lies at or below `excluded` (a key prefix ending in "/"). The
// visitor has visit(key, path, info), enter(key, path) and leave(key) for folders. The folders
// being walked are kept on a list of their own, not on the call stack: a bundle may nest as
// deep as paths allow.
template <typename Visitor>
void walkInKeyOrder(const fs::path& root, const std::string& excluded, Visitor& visitor) {
    struct Folder {
        fs::path path;
        std::string key; // empty for the root
        FileDescriptor descriptor; // while few enough are open
        std::vector<std::string> children;
        std::size_t next = 0;
    };
    auto openFolder = [](int at, const char* name, const fs::path& path, const std::string& key) {
        const bool isRoot = key.empty(); // taken as given, a link to the bundle included
        FileDescriptor folder(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isRoot ? 0 : O_NOFOLLOW)));
        if (!folder) {
            // Found a folder, and no longer one.
            if (!isRoot && (errno == ENOTDIR || errno == ELOOP)) {
                throw std::runtime_error(key + ": changed while the bundle was being read");
            }
            throw fs::filesystem_error("directory iterator cannot open directory", path,
                                       std::error_code(errno, std::generic_category()));
        }
        return folder;
    };
    std::vector<Folder> open;
    {
        auto descriptor = openFolder(AT_FDCWD, root.c_str(), root, {});
        auto children = childrenInKeyOrder(descriptor, root);
        open.push_back({root, {}, std::move(descriptor), std::move(children)});
    }
    while (!open.empty()) {
        auto& folder = open.back();
        if (folder.next == folder.children.size()) {
            const auto key = std::move(folder.key);
            open.pop_back();
            if (!open.empty()) visitor.leave(key);
            continue;
        }
        auto name = std::move(folder.children[folder.next++]);
        const bool listedAsFolder = name.back() == '/';
        if (listedAsFolder) name.pop_back();
        const std::string key = folder.key.empty() ? name : folder.key + "/" + name;
        if ((key + "/").starts_with(excluded)) continue;
        auto path = folder.path / name;
        // Relative to the open folder where it is held: its path is not looked up again.
        const int at = folder.descriptor ? folder.descriptor.get() : AT_FDCWD;
        const char* relative = folder.descriptor ? name.c_str() : path.c_str();
        struct stat info {};
        if (::fstatat(at, relative, &info, AT_SYMLINK_NOFOLLOW) != 0) throwFileError("inspect", path);
        // Its place in the order came from what it was when listed.
        if (S_ISDIR(info.st_mode) != listedAsFolder) throw std::runtime_error(key + ": changed while the bundle was being read");
        visitor.visit(key, path, info);
        if (S_ISDIR(info.st_mode)) {
            visitor.enter(key, path);
            auto descriptor = openFolder(at, relative, path, key);
            auto children = childrenInKeyOrder(descriptor, path);
            if (open.size() >= foldersHeldOpen) descriptor.reset();
            // `folder` is not used after this
            open.push_back({std::move(path), key, std::move(descriptor), std::move(children)});
        }
    }
}

bool isExecutable(mode_t mode) { return (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0; }
bool writableByOthers(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

struct BundleCheck;

// A file the walk found, whose digest someone waits for.
struct PendingFile {
    std::string key;
    dev_t device; // as the walk found it: what is read must be that same file
    ino_t inode;
    mode_t mode;
    Sha256 found{};
    Sha256* result = nullptr; // receives the digest, when given
    struct Waiting {
        BundleCheck* check;
        std::size_t line; // in its differences
        Sha256 sealed;
    };
    std::vector<Waiting> waiting; // checks that compare it with their seal
};

// Files digested at once: enough for both cores to keep busy, few enough to hold in memory
// however large the bundle.
constexpr std::size_t batchSize = 1024;

// The file the walk found, opened without following a link; throws when something else lies
// there now, so that a file swapped for a link or a device while the bundle is read is neither
// followed nor taken for what was sealed.
FileDescriptor openAsFound(const fs::path& bundle, const PendingFile& pending) {
    const auto path = bundle / pending.key;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) throwFileError("open", path);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throwFileError("inspect", path);
    if (!S_ISREG(info.st_mode) || info.st_dev != pending.device || info.st_ino != pending.inode ||
        info.st_mode != pending.mode) {
        throw std::runtime_error(pending.key + ": changed while the bundle was being read");
    }
    return file;
}

// SHA-256 of every pending file, on all cores, each file read once into its thread's buffer.
// Throws the error of the first failing file in the given order, as a walk hashing one file
// after another would.
void digestAll(const fs::path& bundle, std::vector<PendingFile>& pending) {
    constexpr std::size_t chunkSize = 1 << 20;
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::size_t failedAt = pending.size();
    std::exception_ptr failure;
    auto work = [&] {
        const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
        for (std::size_t i; (i = next.fetch_add(1)) < pending.size();) {
            try {
                const auto file = openAsFound(bundle, pending[i]);
                const auto digest = openFileDigest(file.get(), bundle / pending[i].key, DigestAlgorithm::sha256,
                                                   std::span(chunk.get(), chunkSize));
                std::copy_n(digest.begin(), std::min(digest.size(), pending[i].found.size()), pending[i].found.begin());
            } catch (...) {
                std::lock_guard lock(mutex);
                if (i < failedAt) {
                    failedAt = i;
                    failure = std::current_exception();
                }
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < std::min(threads, pending.size()); ++t) helpers.emplace_back(work);
        work();
    }
    if (failure) std::rethrow_exception(failure);
}

} // namespace

BundleScan scanBundle(const fs::path& bundle) {
    struct Collector {
        const fs::path& bundle;
        BundleScan scan;
        std::vector<PendingFile> pending;
        void visit(const std::string& key, const fs::path& path, const struct stat& info) {
            if (S_ISLNK(info.st_mode)) {
                scan.items.insert_or_assign(key, SealedItem{SealedItem::Kind::symlink, {}, false, fs::read_symlink(path).string()});
            } else if (S_ISREG(info.st_mode)) {
                auto& item = scan.items[key] = SealedItem{SealedItem::Kind::file, {}, isExecutable(info.st_mode), {}};
                pending.push_back({key, info.st_dev, info.st_ino, info.st_mode, {}, &item.sha256, {}});
                if (pending.size() >= batchSize) flush();
            } else if (!S_ISDIR(info.st_mode)) {
                scan.specialFiles.push_back(key);
            }
            if (!S_ISLNK(info.st_mode) && writableByOthers(info.st_mode)) scan.writableByOthers.push_back(key);
        }
        void enter(const std::string&, const fs::path&) {}
        void leave(const std::string&) {}
        void flush() {
            digestAll(bundle, pending);
            for (const auto& file : pending) *file.result = file.found;
            pending.clear();
        }
    } collector{bundle, {}, {}};
    try {
        walkInKeyOrder(bundle, sealFolder(bundle) + "/", collector);
    } catch (...) {
        collector.flush(); // an earlier file's error comes first
        throw;
    }
    collector.flush();
    return std::move(collector.scan);
}

namespace {

// Verification compares the bundle with its seal as two streams in key order.

// Thrown when a seal does not list its items in key order: it is then read whole instead.
struct SealNotInKeyOrder {};

enum class SealReading { streamed, whole };

// A seal's items in key order: streamed from its file as the walk goes, or, read whole.
class SealedItems {
public:
    explicit SealedItems(SealStream stream) : stream_(std::move(stream)) {}
    explicit SealedItems(SealMap items) : whole_(std::move(items)), at_(whole_.begin()) {}

    enum class Status { item, end, malformed };
    // Moves to the next item; throws SealNotInKeyOrder for a streamed seal out of order.
    Status next() {
        if (!stream_) {
            if (at_ == whole_.end()) return Status::end;
            auto node = whole_.extract(at_++);
            key_ = std::move(node.key());
            item_ = std::move(node.mapped());
            return Status::item;
        }
        switch (stream_->next(key_, item_)) {
        case SealStream::Next::item:
            return Status::item;
        case SealStream::Next::end:
            return Status::end;
        case SealStream::Next::unordered:
        case SealStream::Next::restart:
            throw SealNotInKeyOrder{};
        case SealStream::Next::malformed:
            break;
        }
        return Status::malformed;
    }
    const std::string& key() const { return key_; }
    SealedItem& item() { return item_; }
    std::optional<Sha256> digestOfFile() const { return stream_ ? stream_->digestOfFile() : wholeDigest_; }
    void setWholeDigest(const Sha256& digest) { wholeDigest_ = digest; }

private:
    std::optional<SealStream> stream_;
    SealMap whole_;
    SealMap::iterator at_;
    std::optional<Sha256> wholeDigest_;
    std::string key_;
    SealedItem item_;
};

const char* const malformedSeal = "invalid or unsupported format for signature";
const char* const notSigned = "code object is not signed at all";

// One bundle compared with its seal while the walk passes through it.
struct BundleCheck {
    fs::path path;
    std::string name;      // its path in the bundle it is nested in, for reports
    std::string root;      // its key prefix in the walk: empty, or "X.framework/" for nested code
    std::string sealKeys;  // root, its seal folder and "/": nothing there is sealed by this seal
    std::vector<std::string> verdict; // when set, all there is to say about this bundle
    FileDescriptor sealFile;
    std::optional<SealedItems> sealed;
    bool sealEnded = false;
    std::optional<ContentDigest> signedDigest; // of the seal's bytes the signature covers
    std::vector<std::string> differences;      // "file missing" and "file modified", in key order
    std::optional<std::size_t> firstPending;   // in differences: an empty line waits for a digest
    std::vector<std::string> strictProblems;   // "file added" and link problems, in key order
    std::vector<std::string> specialFiles;
    std::vector<std::string> writable;
    std::vector<std::string> problems;         // once finished
    std::vector<std::unique_ptr<BundleCheck>> nested;

    BundleCheck() = default;
    BundleCheck(const BundleCheck&) = delete;
    BundleCheck& operator=(const BundleCheck&) = delete;
    // Nested code may nest as deep as paths go: it is let go of from a list, not by a call per
    // level.
    ~BundleCheck() {
        auto rest = std::move(nested);
        while (!rest.empty()) {
            auto last = std::move(rest.back());
            rest.pop_back();
            for (auto& inner : last->nested) rest.push_back(std::move(inner));
            last->nested.clear();
        }
    }

    bool comparing() const { return verdict.empty(); }
    bool covers(const std::string& key) const { return !(key + "/").starts_with(sealKeys); }

    void advance() {
        switch (sealed->next()) {
        case SealedItems::Status::item:
            return;
        case SealedItems::Status::malformed:
            verdict = {malformedSeal};
            [[fallthrough]];
        case SealedItems::Status::end:
            sealEnded = true;
        }
    }
    // What the seal lists at `key`, if anything; what it lists before is missing.
    std::optional<SealedItem> take(const std::string& key) {
        while (!sealEnded && sealed->key() < key) {
            differences.push_back("file missing: " + sealed->key());
            advance();
        }
        if (sealEnded || sealed->key() != key) return std::nullopt;
        auto item = std::move(sealed->item());
        advance();
        return item;
    }
    // Reads the rest of the seal: all of it is missing, unless only its form is still in doubt.
    void drain(bool noteMissing) {
        while (!sealEnded) {
            if (noteMissing) differences.push_back("file missing: " + sealed->key());
            advance();
        }
    }
};

// Reads the seal of `bundle` and checks its signature. The bundle's items are compared later.
std::unique_ptr<BundleCheck> openCheck(const fs::path& bundle, std::string root, SealReading reading) {
    auto check = std::make_unique<BundleCheck>();
    check->path = bundle;
    check->sealKeys = root + sealFolder(bundle) + "/";
    check->root = std::move(root);
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(bundle, error))) {
        check->verdict = {notSigned};
        return check;
    }
    const auto sealDir = bundle / sealFolder(bundle);
    check->sealFile = openSealFile(sealDir / "CodeResources");
    if (!check->sealFile) {
        check->verdict = {notSigned};
        return check;
    }
    const int file = check->sealFile.get();
    // A seal's form is judged before its signature.
    std::optional<SealMap> whole;
    Sha256 wholeDigest{};
    if (reading == SealReading::whole) {
        whole = readCodeResources(file, nullptr, &wholeDigest);
        if (!whole) {
            check->verdict = {malformedSeal};
            return check;
        }
    }
    if (fs::exists(fs::symlink_status(sealDir / "CodeSignature", error))) {
        const auto der = readFileBytes(sealDir / "CodeSignature");
        std::string problem = "the signature cannot be read";
        ContentDigest signedDigest{};
        if (!der || !checkSignature(*der, file, problem, &signedDigest)) {
            const std::string noItem; // its form alone
            check->verdict = {whole || readCodeResources(file, &noItem)
                                  ? "invalid signature (code or signature have been modified): " + problem
                                  : malformedSeal};
            return check;
        }
        check->signedDigest = signedDigest;
    }
    if (whole) {
        check->sealed.emplace(std::move(*whole));
        check->sealed->setWholeDigest(wholeDigest);
    } else {
        check->sealed.emplace(SealStream(file, SealStream::Order::keys));
    }
    check->advance();
    return check;
}

// Walks a bundle once and compares what it finds with the bundle's seal and, when deep, with
// the seal of each piece of nested code on the way: each file is read once for all of them.
class Verifier {
public:
    Verifier(const fs::path& bundle, VerifyOptions options, SealReading reading, BundleCheck& top)
        : bundle_(bundle), options_(options), reading_(reading), checks_{&top} {}

    void visit(const std::string& key, const fs::path& path, const struct stat& info) {
        std::optional<SealedItem> found;
        if (S_ISLNK(info.st_mode)) found = SealedItem{SealedItem::Kind::symlink, {}, false, fs::read_symlink(path).string()};
        if (S_ISREG(info.st_mode)) {
            found = SealedItem{SealedItem::Kind::file, {}, isExecutable(info.st_mode), {}};
            batch_.push_back({key, info.st_dev, info.st_ino, info.st_mode, {}, nullptr, {}});
        }
        for (auto* check : checks_) {
            if (!check->comparing() || !check->covers(key)) continue;
            const auto relative = key.substr(check->root.size());
            if (found) compare(*check, relative, *found);
            else if (!S_ISDIR(info.st_mode)) check->specialFiles.push_back(relative);
            if (!S_ISLNK(info.st_mode) && writableByOthers(info.st_mode)) check->writable.push_back(relative);
        }
        if (batch_.size() >= batchSize) flush();
    }

    void enter(const std::string& key, const fs::path& path) {
        auto* parent = checks_.back();
        if (!options_.deep || !parent->comparing() || !isNestedCodeName(path.filename()) || !hasOwnSeal(path)) return;
        parent->nested.push_back(openCheck(path, key + "/", reading_));
        parent->nested.back()->name = key.substr(parent->root.size());
        checks_.push_back(parent->nested.back().get());
    }

    void leave(const std::string& key) {
        auto* check = checks_.back();
        if (checks_.size() == 1 || check->root != key + "/") return;
        flush();
        finish(*check);
        checks_.pop_back();
    }

    // Digests what the walk found so far and notes every file that differs from its seal.
    void flush() {
        digestAll(bundle_, batch_);
        for (const auto& file : batch_) {
            for (const auto& waiting : file.waiting) {
                if (file.found != waiting.sealed) {
                    waiting.check->differences[waiting.line] = "file modified: " + file.key.substr(waiting.check->root.size());
                }
            }
        }
        batch_.clear();
        for (auto* check : touched_) {
            auto& lines = check->differences;
            lines.erase(std::remove_if(lines.begin() + static_cast<std::ptrdiff_t>(*check->firstPending), lines.end(),
                                       [](const std::string& line) { return line.empty(); }),
                        lines.end());
            check->firstPending.reset();
        }
        touched_.clear();
    }

    // Everything of `check` is compared: the rest of its seal is missing. Its seal is let go:
    // a bundle may hold many pieces of nested code.
    void finish(BundleCheck& check) {
        if (check.comparing()) check.drain(true);
        const auto sealDigest = check.sealed ? check.sealed->digestOfFile() : std::nullopt;
        check.sealed.reset();
        check.sealFile.reset();
        if (!check.comparing()) return;
        if (check.signedDigest && sealDigest != check.signedDigest) {
            check.verdict = {"the bundle cannot be read: " + sealFolder(check.path) +
                             "/CodeResources: changed while the bundle was being read"};
            return;
        }
        auto& problems = check.problems;
        problems = std::move(check.differences);
        if (options_.strict) {
            for (auto& line : check.strictProblems) problems.push_back(std::move(line));
            for (const auto& key : check.specialFiles) problems.push_back("unsupported file type: " + key);
            std::error_code error;
            if (writableByOthers(fs::symlink_status(check.path, error).permissions())) {
                problems.push_back("writable by group or others: .");
            }
            for (const auto& key : check.writable) problems.push_back("writable by group or others: " + key);
            for (auto& problem : sealFolderProblems(check.path)) problems.push_back(std::move(problem));
        }
        if (!problems.empty()) problems.insert(problems.begin(), "a sealed resource is missing or invalid");
    }

private:
    void compare(BundleCheck& check, const std::string& key, const SealedItem& found) {
        auto sealed = check.take(key);
        if (!sealed) {
            if (options_.strict) check.strictProblems.push_back("file added: " + key);
        } else if (found.kind == SealedItem::Kind::file && sealed->kind == SealedItem::Kind::file &&
                   found.executable == sealed->executable) {
            if (!check.firstPending) {
                check.firstPending = check.differences.size();
                touched_.push_back(&check);
            }
            batch_.back().waiting.push_back({&check, check.differences.size(), sealed->sha256});
            check.differences.emplace_back(); // "file modified" once its digest says so
        } else if (!(found == *sealed)) {
            check.differences.push_back("file modified: " + key);
        }
        if (options_.strict && found.kind == SealedItem::Kind::symlink) {
            if (auto problem = linkProblem(check.path, key, found.linkTarget); !problem.empty()) {
                check.strictProblems.push_back(std::move(problem));
            }
        }
    }

    const fs::path& bundle_;
    VerifyOptions options_;
    SealReading reading_;
    std::vector<BundleCheck*> checks_; // the bundle, then the nested code the walk is in
    std::vector<PendingFile> batch_;
    std::vector<BundleCheck*> touched_; // checks with lines waiting in this batch
};

// Nested code below `folder` (relative to `bundle`), outermost only: relative paths. Only real
// folders are looked into, `folder` and the folders on its way included: never through a link.
std::vector<std::string> nestedCodeBelow(const fs::path& bundle, const std::string& folder) {
    std::vector<std::string> nested;
    std::error_code error;
    fs::path start = bundle;
    for (const auto& part : fs::path(folder)) {
        start /= part;
        if (!fs::is_directory(fs::symlink_status(start, error))) return nested;
    }
    for (auto it = fs::recursive_directory_iterator(start, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!fs::is_directory(it->symlink_status(error)) || error) continue;
        if (isNestedCodeName(it->path().filename()) && hasOwnSeal(it->path())) {
            nested.push_back(it->path().lexically_relative(bundle).generic_string());
            it.disable_recursion_pending(); // its own nested code is its own business
        }
    }
    return nested;
}

// The lines of a finished check, each piece of nested code's after those of the code it is in,
// in order. The checks still to report are kept on a list of their own, not on the call stack.
std::vector<std::string> report(const BundleCheck& top) {
    struct Pending {
        const BundleCheck* check;
        std::string prefix;
    };
    std::vector<std::string> lines;
    std::vector<Pending> pending{{&top, {}}};
    while (!pending.empty()) {
        const auto [check, prefix] = std::move(pending.back());
        pending.pop_back();
        if (!check->verdict.empty()) {
            for (const auto& line : check->verdict) lines.push_back(prefix + line);
            continue;
        }
        for (const auto& line : check->problems) lines.push_back(prefix + line);
        for (auto nested = check->nested.rbegin(); nested != check->nested.rend(); ++nested) {
            pending.push_back({nested->get(), prefix + "nested code is modified or invalid: " + (*nested)->name + ": "});
        }
    }
    return lines;
}

// One bundle walked and compared with its seal and, when deep, the nested code the walk meets.
std::unique_ptr<BundleCheck> verifyWalked(const fs::path& bundle, VerifyOptions options, SealReading reading) {
    auto top = openCheck(bundle, {}, reading);
    if (!top->comparing()) return top;
    const auto excluded = sealFolder(bundle) + "/";
    Verifier verifier(bundle, options, reading, *top);
    try {
        walkInKeyOrder(bundle, excluded, verifier);
        verifier.flush();
    } catch (const std::exception& walkError) {
        std::string reason = walkError.what();
        try {
            verifier.flush(); // an earlier file's error comes first
        } catch (const std::exception& digestError) {
            reason = digestError.what();
        }
        top->drain(false); // a seal that is not well-formed comes before both
        if (top->comparing()) top->verdict = {"the bundle cannot be read: " + reason};
        return top;
    }
    verifier.finish(*top);
    return top;
}

std::unique_ptr<BundleCheck> verifyBundle(const fs::path& bundle, VerifyOptions options, SealReading reading) {
    auto top = verifyWalked(bundle, options, reading);
    // Nested code in a seal folder is not walked: it is read on its own, and so is nested code in
    // its seal folder, and so on, from a list of the bundles still to look into.
    std::vector<BundleCheck*> lookInto{top.get()};
    while (options.deep && !lookInto.empty()) {
        auto* check = lookInto.back();
        lookInto.pop_back();
        if (!check->comparing()) continue;
        for (const auto& path : nestedCodeBelow(check->path, sealFolder(check->path))) {
            auto nested = verifyWalked(check->path / path, options, reading);
            nested->name = path;
            lookInto.push_back(nested.get());
            check->nested.push_back(std::move(nested));
        }
        // In the order of their keys, as the walk met the others.
        std::stable_sort(check->nested.begin(), check->nested.end(),
                         [](const auto& a, const auto& b) { return a->name + "/" < b->name + "/"; });
    }
    return top;
}

} // namespace

namespace {

// What XML 1.0 can carry: UTF-8 without control characters (but tab, line feed and carriage
// return) and without the two non-characters U+FFFE and U+FFFF.
bool isXmlText(std::string_view text) {
    if (!text::isValidUtf8(text)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return false;
        if (text.compare(i, 3, "\xEF\xBF\xBE") == 0 || text.compare(i, 3, "\xEF\xBF\xBF") == 0) return false;
    }
    return true;
}

std::string printable(std::string_view text) {
    std::string shown;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || byte >= 0x80) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

} // namespace

std::string serializeCodeResources(const SealMap& items) {
    for (const auto& [key, item] : items) {
        if (!isXmlText(key)) throw std::invalid_argument("a name the seal cannot hold: " + printable(key));
        if (!isXmlText(item.linkTarget)) {
            throw std::invalid_argument("a link target the seal cannot hold: " + printable(key));
        }
    }
    PlistPtr root(plist_new_dict());
    PlistPtr files(plist_new_dict());
    for (const auto& [key, item] : items) {
        plist_t entry = plist_new_dict();
        if (item.kind == SealedItem::Kind::symlink) {
            plist_dict_set_item(entry, "symlink", plist_new_string(item.linkTarget.c_str()));
        } else {
            const auto hex = toLowerHex(item.sha256);
            plist_dict_set_item(entry, "sha256", plist_new_string(hex.c_str()));
            if (item.executable) plist_dict_set_item(entry, "executable", plist_new_bool(1));
        }
        plist_dict_set_item(files.get(), key.c_str(), entry);
    }
    plist_dict_set_item(root.get(), "format", plist_new_uint(1));
    plist_dict_set_item(root.get(), "files", files.release());
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    std::string bytes;
    bytes.reserve(length);
    // A reader turns every carriage return in the text into a line feed: written as a
    // character reference it reads back as itself. libplist's own line breaks are line feeds.
    for (const char c : std::string_view(xml, length)) {
        if (c == '\r') bytes += "&#13;";
        else bytes += c;
    }
    std::free(xml);
    return bytes;
}

std::vector<std::string> verifySeal(const fs::path& bundle, VerifyOptions options) {
    std::unique_ptr<BundleCheck> check;
    try {
        check = verifyBundle(bundle, options, SealReading::streamed);
    } catch (const SealNotInKeyOrder&) {
        check = verifyBundle(bundle, options, SealReading::whole);
    }
    return report(*check);
}

} // namespace talvermin::seal
