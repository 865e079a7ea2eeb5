#include "unpack.hpp"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <locale.h>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "central_directory.hpp"
#include "directory_checks.hpp"
#include "disk_writer.hpp"
#include "entry_data.hpp"
#include "name_digest.hpp"
#include "stored_names.hpp"
#include "talvermin/system/file_descriptor.hpp"

namespace fs = std::filesystem;

namespace talvermin::ditto {

using helpers::Problem;

namespace {

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReadDeleter>;

// libarchive hands names over in the thread's locale: a UTF-8 one makes every name UTF-8,
// whatever locale the program was started in.
class Utf8Locale {
public:
    Utf8Locale() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
        if (locale_ != nullptr) previous_ = ::uselocale(locale_);
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;
    ~Utf8Locale() {
        if (locale_ == nullptr) return;
        ::uselocale(previous_);
        ::freelocale(locale_);
    }
    explicit operator bool() const { return locale_ != nullptr; }

private:
    locale_t locale_;
    locale_t previous_ = nullptr;
};

// Entries are written relative to the destination, so that libarchive's secure-path checks
// see only their names; the caller's working folder comes back afterwards.
class WorkingFolder {
public:
    WorkingFolder() : previous_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;
    ~WorkingFolder() {
        if (previous_ && ::fchdir(previous_.get()) != 0) {
            // Nothing sensible is left to do; the next relative path would go astray.
            std::abort();
        }
    }
    bool enter(const fs::path& folder) { return previous_ && ::chdir(folder.c_str()) == 0; }

private:
    FileDescriptor previous_;
};

// Folders that libarchive makes for entries without one of their own follow the umask: keep
// group and others from writing there too.
class NoGroupOrOtherWrite {
public:
    NoGroupOrOtherWrite() : previous_(::umask(0)) { ::umask(mask()); }
    NoGroupOrOtherWrite(const NoGroupOrOtherWrite&) = delete;
    NoGroupOrOtherWrite& operator=(const NoGroupOrOtherWrite&) = delete;
    ~NoGroupOrOtherWrite() { ::umask(previous_); }
    mode_t mask() const { return previous_ | S_IWGRP | S_IWOTH; }

private:
    mode_t previous_;
};

std::string errorText(archive* a) {
    const char* message = archive_error_string(a);
    return message != nullptr ? message : "it cannot be read as a zip archive";
}

// Permission bits only, and nobody but the owner may write: an installed application that
// others can change is theirs to run as whoever starts it.
mode_t permissions(archive_entry* entry) { return archive_entry_perm(entry) & 0755; }

// Why an entry name is refused, if it is.
std::optional<Problem> unsafeName(const std::string& name) {
    if (name.front() == '/') return Problem{"absolute path in archive: " + name};
    if (name.find('\\') != std::string::npos) return Problem{"backslash in entry name: " + name};
    for (const auto& part : fs::path(name)) {
        if (part == "..") return Problem{"path climbs out of the destination: " + name};
    }
    return std::nullopt;
}

std::string normalised(const std::string& name) {
    auto text = fs::path(name).lexically_normal().generic_string();
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// When the entry was last changed, or "leave it" when the archive does not say.
timespec modifiedTime(archive_entry* entry) {
    if (!archive_entry_mtime_is_set(entry)) return {0, UTIME_OMIT};
    return {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
}

// Where one reader stands in the archive that all readers share, and what it is shown of it.
struct ReadCursor {
    const ArchiveSource* source = nullptr;
    std::optional<DirectorySlice> slice; // only part of the directory, when set
    const LocalHeaders* names = nullptr;  // the headers shown with their names as stored
    std::int64_t offset = 0;
    std::unique_ptr<unsigned char[]> buffer;

    std::int64_t size() const { return slice ? slice->size() : source->size; }
};
constexpr std::size_t readSize = 256 << 10; // per reader: headers are read far more often than long runs of data

// Every reader reads the one archive opened at the start, each at its own offset: what the pass
// over the headers checked is what the writing threads read.
int openShared(archive* reader, ReadCursor& cursor) {
    if (!cursor.buffer) cursor.buffer = std::make_unique_for_overwrite<unsigned char[]>(readSize);
    cursor.offset = 0;
    archive_read_set_callback_data(reader, &cursor);
    archive_read_set_read_callback(reader, [](archive* a, void* data, const void** block) -> la_ssize_t {
        auto& at = *static_cast<ReadCursor*>(data);
        ssize_t count = at.slice ? at.slice->readAt(at.buffer.get(), readSize, at.offset)
                                 : at.source->readAt(at.buffer.get(), readSize, at.offset);
        if (count < 0) {
            archive_set_error(a, errno, "cannot read the archive: %s", std::strerror(errno));
            return -1;
        }
        if (at.names != nullptr && count > 0) {
            count = static_cast<ssize_t>(
                presentStoredNames(*at.source, *at.names, at.buffer.get(), static_cast<std::size_t>(count), at.offset));
        }
        at.offset += count;
        *block = at.buffer.get();
        return count;
    });
    archive_read_set_seek_callback(reader, [](archive*, void* data, la_int64_t offset, int whence) -> la_int64_t {
        auto& at = *static_cast<ReadCursor*>(data);
        const std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? at.offset : at.size();
        if (offset < -base) return ARCHIVE_FATAL;
        at.offset = base + offset;
        return at.offset;
    });
    archive_read_set_skip_callback(reader, [](archive*, void* data, la_int64_t request) -> la_int64_t {
        auto& at = *static_cast<ReadCursor*>(data);
        const auto skipped = std::clamp<std::int64_t>(request, 0, std::max<std::int64_t>(at.size() - at.offset, 0));
        at.offset += skipped;
        return skipped;
    });
    return archive_read_open1(reader);
}

// How the entry whose local header lies at `header` is compressed, when it can be told.
std::optional<unsigned> methodAt(const ArchiveSource& source, std::int64_t header) {
    unsigned char fixed[10];
    if (header < 0 || source.readAt(fixed, sizeof fixed, header) != static_cast<ssize_t>(sizeof fixed)) return std::nullopt;
    if (std::memcmp(fixed, "PK\3\4", 4) != 0) return std::nullopt;
    return static_cast<unsigned>(fixed[8] | fixed[9] << 8);
}
constexpr unsigned deflate64 = 9;

// The writing threads take the entries a run at a time; the layout pass, many runs at a time.
constexpr std::size_t entriesPerRun = 16;
constexpr std::size_t runsPerLayoutPart = 256;

// Where the directory records of each run of entries lie, so that a reader of some runs is
// shown their records alone and holds no more than them, however many entries there are.
struct Slices {
    std::int64_t start = 0;                // of the directory
    std::vector<std::int64_t> runs;        // the first record of each run
    std::vector<std::int64_t> runEntries;  // where the first entry of each run lies
    std::int64_t end = 0;                  // of the directory: where its end signature lies
    std::size_t entries = 0;
    CentralDirectory records;              // to be read again from the start

    // How long the records of one run are.
    std::size_t length(std::size_t run) const {
        return static_cast<std::size_t>((run + 1 < runs.size() ? runs[run + 1] : end) - runs[run]);
    }

    // With the local headers of its entries, to be shown with their names as stored.
    DirectorySlice view(const ArchiveSource& source, std::size_t firstRun, std::size_t runCount = 1) const {
        const auto next = firstRun + runCount;
        const auto from = runs[firstRun];
        const auto to = next < runs.size() ? runs[next] : end;
        const auto count = std::min(entries, next * entriesPerRun) - firstRun * entriesPerRun;
        DirectorySlice slice(source, from, to - from, count, runEntries[firstRun], next < runs.size() ? runEntries[next] : start);
        auto walk = records.from(from, static_cast<std::size_t>(std::min<std::int64_t>(to - from, readSize)));
        slice.localHeaders.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto record = walk.next();
            if (!record) break;
            slice.localHeaders.push_back(record->localHeader);
        }
        return slice;
    }
};

// The directory, walked once before anything is unpacked, and what it declares checked.
struct Survey {
    enum class Directory {
        plain,      // read plainly: `slices` shows readers parts of it
        read,       // read as libarchive reads it, surprises and all
        unreadable, // found, but a record could not be read
        none,       // not found: the archive can only be read as a stream
    } directory = Directory::none;
    std::optional<Slices> slices;
    std::optional<Problem> refusal; // why the archive is refused before anything is unpacked
    std::int64_t declared = -1; // the size of everything unpacked, as declared; -1: unknown
};

// How long an entry's own header says it is (its fixed part, name and extra field); nullopt when
// there is no such header where the directory says.
std::optional<std::int64_t> localHeaderLength(const ArchiveSource& source, const CentralDirectory::Record& record) {
    unsigned char header[30];
    std::size_t read = 0;
    while (read < sizeof header) {
        const auto count = source.readAt(header + read, sizeof header - read, record.localHeader + static_cast<std::int64_t>(read));
        if (count <= 0) return std::nullopt;
        read += static_cast<std::size_t>(count);
    }
    if (std::memcmp(header, "PK\3\4", 4) != 0) return std::nullopt;
    return 30 + (header[26] | header[27] << 8) + (header[28] | header[29] << 8);
}

Survey survey(const ArchiveSource& source) {
    Survey found;
    if (auto directory = CentralDirectory::find(source)) {
        Slices slices{.start = directory->start(), .runs = {}, .runEntries = {}, .end = 0, .entries = 0, .records = *directory};
        DirectoryChecks checks(true);
        while (auto record = directory->next()) {
            checks.add(*record, localHeaderLength(source, *record));
            if (slices.entries++ % entriesPerRun == 0) {
                slices.runs.push_back(record->position);
                slices.runEntries.push_back(record->localHeader);
            }
        }
        if (directory->ended()) {
            slices.end = directory->end();
            found.directory = Survey::Directory::plain;
            found.refusal = checks.finish(slices.records);
            found.declared = checks.declaredSize();
            found.slices = std::move(slices);
            return found;
        }
    }
    auto directory = CentralDirectory::find(source, CentralDirectory::Reading::asLibarchive);
    if (!directory) return found;
    const auto records = *directory;
    DirectoryChecks checks(false);
    while (auto record = directory->next()) checks.add(*record, localHeaderLength(source, *record));
    if (!directory->ended()) {
        found.directory = Survey::Directory::unreadable;
        return found;
    }
    found.directory = Survey::Directory::read;
    found.refusal = checks.finish(records);
    found.declared = checks.declaredSize();
    return found;
}

// Where the local header lies that ends where libarchive, reading as a stream, found the
// entry's data to start: the first one from `from` (where it started looking) that does.
// A link's target may follow its header before the data is found to start.
std::optional<std::int64_t> headerEndingAt(const ArchiveSource& source, std::int64_t from, std::int64_t dataAt, bool link) {
    constexpr std::size_t window = 64 << 10;
    std::vector<unsigned char> bytes(window + 30);
    std::optional<std::int64_t> before; // for a link: the last header that ends before
    for (std::int64_t at = std::max<std::int64_t>(from, 0); at + 30 <= dataAt; at += window) {
        const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(dataAt - at, static_cast<std::int64_t>(bytes.size())));
        std::size_t filled = 0;
        while (filled < wanted) {
            const auto read = source.readAt(bytes.data() + filled, wanted - filled, at + static_cast<std::int64_t>(filled));
            if (read <= 0) break;
            filled += static_cast<std::size_t>(read);
        }
        for (std::size_t i = 0; i + 30 <= filled && i < window; ++i) {
            const auto* p = bytes.data() + i;
            if (p[0] != 'P' || p[1] != 'K' || p[2] != 3 || p[3] != 4) continue;
            const auto end = at + static_cast<std::int64_t>(i) + 30 + (p[26] | p[27] << 8) + (p[28] | p[29] << 8);
            if (end == dataAt) return at + static_cast<std::int64_t>(i);
            if (link && end < dataAt) before = at + static_cast<std::int64_t>(i);
        }
    }
    return before;
}

// The local headers of the entries a reader of the whole archive lists, in order, found once,
// when such a reader is first needed: from the directory as libarchive reads it, or, where it
// has none, by reading the archive once as a stream, as libarchive then does.
class WholeArchiveNames {
public:
    WholeArchiveNames(const ArchiveSource& source, Survey::Directory directory) : source_(source), directory_(directory) {}

    const LocalHeaders& get() {
        std::call_once(found_, [this] { find(); });
        return headers_;
    }

private:
    void find() {
        if (directory_ == Survey::Directory::none) return findInStream();
        auto directory = CentralDirectory::find(source_, CentralDirectory::Reading::asLibarchive);
        if (!directory) return;
        while (auto record = directory->next()) {
            if (record->localHeader >= 0 && record->localHeader < source_.size) headers_.push_back(record->localHeader);
        }
        std::sort(headers_.begin(), headers_.end());
        headers_.erase(std::unique(headers_.begin(), headers_.end()), headers_.end());
    }
    void findInStream() {
        Reader reader(archive_read_new());
        archive_read_support_format_zip_streamable(reader.get());
        ReadCursor cursor;
        cursor.source = &source_;
        if (openShared(reader.get(), cursor) != ARCHIVE_OK) return;
        archive_entry* entry = nullptr;
        for (;;) {
            const int status = archive_read_next_header(reader.get(), &entry);
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return;
            const auto at = headerEndingAt(source_, archive_read_header_position(reader.get()),
                                           archive_filter_bytes(reader.get(), 0), archive_entry_filetype(entry) == AE_IFLNK);
            if (at && (headers_.empty() || *at > headers_.back())) headers_.push_back(*at);
        }
    }

    const ArchiveSource& source_;
    const Survey::Directory directory_;
    std::once_flag found_;
    LocalHeaders headers_;
};

// The entries' headers one after another, for the pass over them. When the directory is plain
// they are read through readers shown a part of it at a time, so that no reader holds a record
// of every entry. From the first entry such a reader does not list as expected (another name,
// an error, too few entries) on, one reader of the whole archive reads them instead, as it
// would have from the start: what it says about that entry is what counts.
class Headers {
public:
    Headers(const ArchiveSource& source, const std::optional<Slices>& slices, WholeArchiveNames& whole)
        : source_(source), slices_(slices), whole_(whole), names_(slices ? std::optional(slices->records) : std::nullopt) {
        cursor_.source = &source_;
    }

    // As archive_read_next_header.
    int next(archive_entry** entry) {
        if (names_) {
            if (index_ == slices_->entries) return ARCHIVE_EOF;
            if (index_ % (entriesPerRun * runsPerLayoutPart) == 0 && !openPart()) return readWhole(entry);
            const int status = archive_read_next_header(reader_.get(), entry);
            const auto record = names_->next();
            const char* listed = status == ARCHIVE_OK || status == ARCHIVE_WARN ? archive_entry_pathname(*entry) : nullptr;
            if (listed == nullptr || !record || record->name != listed) return readWhole(entry);
            ++index_;
            return status;
        }
        const int status = archive_read_next_header(reader_.get(), entry);
        if (status == ARCHIVE_OK || status == ARCHIVE_WARN) ++index_;
        return status;
    }
    archive* reader() const { return reader_.get(); }
    // True when every header was read in parts: the writing threads may read the same parts.
    bool readInParts() const { return names_.has_value(); }
    // Opens the archive as a whole (its directory is read only with the first header); false
    // when it cannot be.
    bool open() { return openReader(std::nullopt, !names_); }
    // Lets go of the reader and all it holds.
    void close() { reader_.reset(); }

private:
    // `readsHeaders`: a reader of the whole archive that is to list entries is shown their names
    // as stored (a view always is).
    bool openReader(std::optional<DirectorySlice> slice, bool readsHeaders = true) {
        reader_.reset(archive_read_new());
        // A view is read as the seekable archive it is, or not at all.
        if (slice) archive_read_support_format_zip_seekable(reader_.get());
        else archive_read_support_format_zip(reader_.get());
        cursor_.slice = std::move(slice);
        cursor_.names = cursor_.slice ? &cursor_.slice->localHeaders : readsHeaders ? &whole_.get() : nullptr;
        return openShared(reader_.get(), cursor_) == ARCHIVE_OK;
    }
    bool openPart() {
        const auto run = index_ / entriesPerRun;
        return openReader(slices_->view(source_, run, runsPerLayoutPart));
    }
    // From entry index_ on, through a reader of the whole archive.
    int readWhole(archive_entry** entry) {
        names_.reset();
        if (!openReader(std::nullopt)) return ARCHIVE_FATAL;
        for (std::size_t skipped = 0; skipped < index_; ++skipped) {
            const int status = archive_read_next_header(reader_.get(), entry);
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return status;
        }
        return next(entry);
    }

    const ArchiveSource& source_;
    const std::optional<Slices>& slices_;
    WholeArchiveNames& whole_;
    std::optional<CentralDirectory> names_; // the records still to come, while read in parts
    ReadCursor cursor_;
    Reader reader_;
    std::size_t index_ = 0; // of the next entry
};

// A file's name as the pass over the headers checked it (half its SHA-256), so that the pass
// writing it knows it writes that name and no other; all zero for entries that are not files.
using NameMark = std::array<unsigned char, 16>;

NameMark markOf(const NameDigest& full) {
    NameMark mark;
    std::copy_n(full.begin(), mark.size(), mark.begin());
    mark[0] |= 1; // never all zero
    return mark;
}

// What the pass over the entry headers has laid out so far (folders and links made, files
// admitted), shared with the threads that write the files while the pass goes on: a run of
// entries is written as soon as it is laid out.
class LayoutProgress {
public:
    explicit LayoutProgress(std::size_t expectedEntries) { files_.reserve(expectedEntries); }

    // The next entry: the file's mark, or zero for what is not a file to write. `readInParts`:
    // its header was read through a reader shown a part of the directory.
    void add(const NameMark& mark, bool readInParts) {
        std::lock_guard lock(mutex_);
        if (!readInParts && wholeFrom_ == SIZE_MAX) wholeFrom_ = files_.size();
        files_.push_back(mark);
        if (files_.size() % entriesPerRun == 0) changed_.notify_all();
    }
    // No entry follows; `problem` tells why the pass stopped early, if it did.
    void finish(std::optional<Problem> problem) {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        problem_ = std::move(problem);
        changed_.notify_all();
    }

    struct Run {
        std::vector<NameMark> files; // by entry, from the run's first: fewer at the end, none past it
        bool readInParts = false;    // every one of them
    };
    // Waits until the entries [first, first + count) are laid out, or no more will be.
    Run take(std::size_t first, std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return finished_ || files_.size() >= first + count; });
        Run run;
        if (first >= files_.size()) return run;
        const auto last = std::min(first + count, files_.size());
        run.files.assign(files_.begin() + static_cast<std::ptrdiff_t>(first), files_.begin() + static_cast<std::ptrdiff_t>(last));
        run.readInParts = last <= wholeFrom_;
        return run;
    }
    // Once finished.
    const std::optional<Problem>& problem() const { return problem_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<NameMark> files_;
    std::size_t wholeFrom_ = SIZE_MAX; // the first entry read by a reader of the whole archive
    bool finished_ = false;
    std::optional<Problem> problem_;
};

// Walks the headers alone (a seekable archive passes over file data without reading it),
// checking every name and making the folders and links, in archive order.
// Returns why it stopped early, if it did.
std::optional<Problem> layOut(Headers& headers, DiskWriter& writer, LayoutProgress& layout) {
    NameDigester digest;
    using Kind = DiskWriter::Kind;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = headers.next(&entry);
        if (status == ARCHIVE_EOF) return std::nullopt;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return Problem{"corrupt archive: " + errorText(headers.reader())};
        const char* utf8Name = archive_entry_pathname_utf8(entry);
        if (utf8Name == nullptr || *utf8Name == '\0') {
            // A name is there, but not as UTF-8: libarchive could not read it in that encoding.
            return Problem{archive_entry_pathname(entry) != nullptr || status == ARCHIVE_WARN ? "an entry name is not valid UTF-8"
                                                                                              : "an entry has no name"};
        }
        const std::string name = utf8Name;
        if (auto problem = unsafeName(name)) return problem;
        if (archive_entry_hardlink(entry) != nullptr) return Problem{"hard links are not supported: " + name};

        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return Problem{"unsupported entry type: " + name};
        if (type == AE_IFLNK && archive_entry_symlink_utf8(entry) == nullptr) {
            return Problem{"a symbolic link's target is not valid UTF-8: " + name};
        }
        DiskWriter::Name place{normalised(name), {}};
        const auto& key = place.key;
        // Written by its path below the destination: one the system cannot take is refused
        // before any of its folders is made.
        if (key.size() >= PATH_MAX) {
            return Problem{"path too long to unpack (" + std::to_string(key.size()) + " bytes): " + name.substr(0, 200) + "..."};
        }
        if (key == "__MACOSX" || key.starts_with("__MACOSX/")) { // resource forks, however named
            layout.add({}, headers.readInParts());
            continue;
        }
        if (key.empty() || key == ".") {
            if (type != AE_IFDIR) return Problem{"an entry has no name"};
            layout.add({}, headers.readInParts()); // the destination itself
            continue;
        }
        // A folder may be named again (zip writers list it implicitly and explicitly); any
        // other repeated name would replace what an earlier entry wrote.
        place.digest = digest(key);
        const auto earlier = writer.kindOf(place.digest);
        if (earlier && (type != AE_IFDIR || earlier == Kind::other)) return Problem{"duplicate entry: " + name};
        // Its folders exist from now on, listed or not: no later entry may be a file of their
        // name, and none of them may be a file already. Mostly its parent is a known folder;
        // else its folders are looked at from the deepest up, in a loop (a name may nest tens
        // of thousands of folders deep).
        if (const auto slash = key.rfind('/'); slash != std::string::npos && slash != 0) {
            const auto parent = writer.kindOf(digest(std::string_view(key).substr(0, slash)));
            if (parent == Kind::other) return Problem{"duplicate entry: " + key.substr(0, slash)};
            if (!parent) {
                const auto folders = digest.folders(key);
                for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
                    const auto kind = writer.kindOf(folder->digest);
                    if (kind == Kind::other) return Problem{"duplicate entry: " + key.substr(0, folder->length)};
                    if (kind == Kind::folder) break; // its own folders are in already
                }
            }
        }

        std::optional<Problem> problem;
        if (type == AE_IFDIR) problem = writer.folder(place, permissions(entry), modifiedTime(entry));
        else if (type == AE_IFLNK) problem = writer.link(place, archive_entry_symlink_utf8(entry), modifiedTime(entry));
        else problem = writer.admitFile(place);
        if (problem) return problem;
        layout.add(type == AE_IFREG ? markOf(place.digest) : NameMark{}, headers.readInParts());
    }
}

// The first failure by entry index among the threads writing files.
class FirstFailure {
public:
    void report(std::size_t index, Problem problem) {
        std::lock_guard lock(mutex_);
        if (index >= index_.load()) return;
        index_.store(index);
        problem_ = std::move(problem);
    }
    // Entries from here on cannot change what is reported.
    bool reportedBefore(std::size_t index) const { return index_.load() < index; }
    const std::optional<Problem>& problem() const { return problem_; }

private:
    std::mutex mutex_; // over the problem and changes of the index
    std::atomic<std::size_t> index_{SIZE_MAX};
    std::optional<Problem> problem_;
};

// Writes the bytes of the admitted files among the entries laid out, as they are laid out.
// Each thread takes the next run of entries as it goes, so that large and small files spread
// over all cores, and reads it through a reader of its own: one shown only that run's part of
// the directory when the layout read the run's headers that way, else one that reads the whole
// archive. Returns a function that writes until no run is left, for each thread that helps.
auto fileWriting(const ArchiveSource& source, const std::string& what, LayoutProgress& layout, const Slices* slices,
                 WholeArchiveNames& whole, mode_t umask, ByteBudget* budget, FirstFailure& failure,
                 std::atomic<std::size_t>& nextRun) {
    return [&, slices, umask, budget] {
        try {
            const Utf8Locale utf8; // names come back as the layout pass read them
            NameDigester digest;
            ReadCursor cursor;
            cursor.source = &source;
            Reader reader;
            FileWriter writer(umask, budget);
            EntryDataReader direct;
            std::optional<CentralDirectory> records; // the run's, beside its reader's
            archive_entry* entry = nullptr;
            std::size_t index = 0; // of the reader's next header
            bool readsWhole = false; // the reader is one of the whole archive
            auto open = [&](std::size_t first) {
                reader.reset(archive_read_new());
                if (cursor.slice) archive_read_support_format_zip_seekable(reader.get());
                else archive_read_support_format_zip(reader.get());
                index = first;
                if (openShared(reader.get(), cursor) == ARCHIVE_OK) return true;
                failure.report(first, Problem{what + ": " + errorText(reader.get())});
                return false;
            };
            for (;;) {
                const std::size_t run = nextRun.fetch_add(1);
                const std::size_t first = run * entriesPerRun;
                const auto laidOut = layout.take(first, entriesPerRun);
                const auto& files = laidOut.files;
                if (files.empty() || failure.reportedBefore(first)) return;
                const std::size_t last = first + files.size();
                if (std::all_of(files.begin(), files.end(), [](const NameMark& mark) { return mark == NameMark{}; })) {
                    continue; // nothing to write
                }
                if (slices && laidOut.readInParts) {
                    cursor.slice = slices->view(source, run);
                    cursor.names = &cursor.slice->localHeaders;
                    if (!open(first)) return;
                    records = slices->records.from(slices->runs[run], slices->length(run));
                } else if (!readsWhole) {
                    cursor.slice.reset();
                    cursor.names = &whole.get();
                    records.reset();
                    if (!open(0)) return;
                    readsWhole = true;
                }
                for (; index < last; ++index) {
                    const int status = archive_read_next_header(reader.get(), &entry);
                    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
                        return failure.report(index, Problem{"corrupt archive: " + errorText(reader.get())});
                    }
                    const auto record = records ? records->next() : std::nullopt;
                    if (index < first || files[index - first] == NameMark{}) continue;
                    const char* utf8Name = archive_entry_pathname_utf8(entry);
                    const std::string name = utf8Name != nullptr ? utf8Name : "";
                    const auto key = normalised(name);
                    if (markOf(digest(key)) != files[index - first]) {
                        return failure.report(index, Problem{what + ": the archive changed while it was unpacked"});
                    }
                    if (auto problem = writer.begin(key, permissions(entry), modifiedTime(entry))) {
                        return failure.report(index, std::move(*problem));
                    }
                    // A streamed entry may tell its size only after its data: read it anyway.
                    bool written = archive_entry_size_is_set(entry) && archive_entry_size(entry) == 0;
                    const char* listed = archive_entry_pathname(entry);
                    const bool recorded = record && listed != nullptr && record->name == listed;
                    // Never more than the entry declares, whichever way it is read: the sizes the
                    // directory was checked for would mean nothing otherwise.
                    std::int64_t limit = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
                    if (recorded) limit = limit < 0 ? record->uncompressedSize : std::min(limit, record->uncompressedSize);
                    if (!written && recorded && archive_entry_size_is_set(entry)) {
                        const auto outcome = direct.write(source, *record, archive_entry_size(entry), writer);
                        if (!outcome) return failure.report(index, outcome.problem());
                        written = *outcome == EntryDataReader::Outcome::written;
                    }
                    if (!written) {
                        const void* block = nullptr;
                        size_t size = 0;
                        la_int64_t offset = 0;
                        for (;;) {
                            const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                            if (read == ARCHIVE_EOF) break;
                            if (read != ARCHIVE_OK) {
                                const auto header = recorded ? record->localHeader
                                                    : readsWhole && index < whole.get().size() ? whole.get()[index] : -1;
                                if (methodAt(source, header) == deflate64) return failure.report(index, deflate64Problem(name));
                                return failure.report(index, Problem{name + ": corrupt data: " + errorText(reader.get())});
                            }
                            if (limit >= 0 && offset > limit - static_cast<la_int64_t>(size)) {
                                return failure.report(index, Problem{name + ": corrupt data: it unpacks to more than its recorded size of " +
                                                                     std::to_string(limit) + " bytes"});
                            }
                            if (auto problem = writer.write(block, size, offset)) return failure.report(index, std::move(*problem));
                        }
                    }
                    if (auto problem = writer.end()) return failure.report(index, std::move(*problem));
                }
            }
        } catch (const std::exception& error) {
            failure.report(0, Problem{std::string("cannot unpack: ") + error.what()});
        }
    };
}

// Whether libarchive reads a directory that the survey could not read to the end: it then
// says what is wrong with it when the headers are read.
bool libarchiveReadsDirectory(const ArchiveSource& source) {
    Reader reader(archive_read_new());
    archive_read_support_format_zip(reader.get());
    ReadCursor cursor;
    cursor.source = &source;
    archive_entry* entry = nullptr;
    if (openShared(reader.get(), cursor) != ARCHIVE_OK) return false;
    const int status = archive_read_next_header(reader.get(), &entry);
    return status == ARCHIVE_OK || status == ARCHIVE_WARN;
}

std::optional<Problem> unpack(const ArchiveSource& source, const std::string& what, const fs::path& destination) {
    const Utf8Locale utf8;
    if (!utf8) return Problem{"no UTF-8 locale is available to read entry names"};
    const NoGroupOrOtherWrite mask;

    // Everything the directory declares is checked before anything is written.
    auto found = survey(source);
    if (found.refusal) return found.refusal;
    if (found.directory == Survey::Directory::unreadable && libarchiveReadsDirectory(source)) {
        return Problem{what + ": a record of the archive's directory cannot be read"};
    }
    const auto& slices = found.slices;
    WholeArchiveNames whole(source, found.directory);
    Headers headers(source, slices, whole);
    if (!headers.open()) return Problem{what + ": " + errorText(headers.reader())};
    // What the files may take together: what the directory declares, which must fit in the space
    // free where they go; without a directory, that space.
    const auto space = freeSpace(destination);
    std::optional<ByteBudget> budget;
    if (found.declared >= 0) {
        if (space && found.declared > *space) {
            return Problem{"the archive unpacks to " + describeSize(found.declared) + " but only " + describeSize(*space) +
                           " is free on " + destination.string()};
        }
        budget.emplace(found.declared, "the archive unpacks to more than its directory declares");
    } else if (space) {
        budget.emplace(*space, "the archive unpacks to more than the " + describeSize(*space) + " free on " +
                                   destination.string());
    }

    std::error_code error;
    fs::create_directories(destination, error);
    if (error) return Problem{"cannot create " + destination.string() + ": " + error.message()};
    WorkingFolder workingFolder;
    if (!workingFolder.enter(destination)) return Problem{"cannot enter " + destination.string() + ": " + std::strerror(errno)};

    DiskWriter writer;
    LayoutProgress layout(slices ? slices->entries : 0);
    FirstFailure failure;
    {
        std::atomic<std::size_t> nextRun{0};
        auto writeFiles = fileWriting(source, what, layout, slices ? &*slices : nullptr, whole, mask.mask(),
                                      budget ? &*budget : nullptr, failure, nextRun);
        // The other cores write what is laid out while the layout goes on; this thread joins
        // them once it is done.
        std::vector<std::jthread> helpers;
        const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(writeFiles);
        try {
            layout.finish(layOut(headers, writer, layout));
        } catch (...) {
            layout.finish(std::nullopt); // no thread may wait for more
            throw;
        }
        headers.close();
        writer.endLayout();
        ::malloc_trim(0); // what the layout held goes back while the files are written
        writeFiles();
    }
    // Reported as unpacking one entry after another would: the earliest entry that failed.
    if (failure.problem()) return failure.problem();
    if (layout.problem()) return layout.problem();
    if (auto problem = writer.finish()) return Problem{"cannot finish: " + problem->reason};
    return std::nullopt;
}

} // namespace

std::optional<Problem> unpackZipFile(const fs::path& archivePath, const fs::path& destination) {
    const auto absolute = fs::absolute(archivePath);
    const FileDescriptor file(::open(absolute.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return Problem{absolute.string() + ": " + std::strerror(errno)};
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return Problem{absolute.string() + ": " + std::strerror(errno)};
    // Read more than once, by several threads: a pipe or a device cannot be.
    if (!S_ISREG(info.st_mode)) return Problem{absolute.string() + ": not a regular file"};
    return unpack({file.get(), {}, info.st_size}, absolute.string(), destination);
}

std::optional<Problem> unpackZipBytes(std::string_view bytes, const fs::path& destination) {
    return unpack({-1, bytes, static_cast<std::int64_t>(bytes.size())}, "archive", destination);
}

} // namespace talvermin::ditto
