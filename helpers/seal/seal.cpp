#include "seal.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <plist/plist.h>
#include <set>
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

constexpr std::size_t maximumSealSize = 64u << 20;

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

std::optional<std::string> readFileBytes(const fs::path& path) {
    // Sized once from the open file: a seal is as large as the bundle's listing, and a string
    // grown as it is read would hold it twice at times.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > maximumSealSize) {
        return std::nullopt;
    }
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

struct PendingDigest {
    const std::string* key; // in the scan's map, as is the item
    SealedItem* item;       // holds the sealed digest when `compare`, the found one after
    dev_t device;           // as the walk found the file: what is read must be that same file
    ino_t inode;
    mode_t mode;
    bool compare;
};

// How a bundle differs from its seal.
struct SealDifferences {
    std::vector<std::string> problems; // "file missing" and "file modified", in key order
    std::set<std::string> added;       // found, not sealed
};

// The file the walk found at `pending`, opened without following a link; throws when something
// else lies there now, so that a file swapped for a link or a device while the bundle is read
// is neither followed nor taken for what was sealed.
FileDescriptor openAsFound(const fs::path& bundle, const PendingDigest& pending) {
    const auto path = bundle / *pending.key;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) throwFileError("open", path);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throwFileError("inspect", path);
    if (!S_ISREG(info.st_mode) || info.st_dev != pending.device || info.st_ino != pending.inode ||
        info.st_mode != pending.mode) {
        throw std::runtime_error(*pending.key + ": changed while the bundle was being read");
    }
    return file;
}

// SHA-256 of every pending file, on all cores, each file read once into its thread's buffer.
// Throws the error of the first failing file in the given order, as a walk hashing one file
// after another would.
// Digests that differ from the sealed ones they were compared with go to `modified`.
// Only a scan against a seal compares, and it passes `modified`.
void digestAll(const fs::path& bundle, std::vector<PendingDigest>& pending, std::set<std::string>* modified) {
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
                const auto digest = openFileDigest(file.get(), bundle / *pending[i].key, DigestAlgorithm::sha256,
                                                   std::span(chunk.get(), chunkSize));
                Sha256 found{};
                std::copy_n(digest.begin(), std::min(digest.size(), found.size()), found.begin());
                if (pending[i].compare && found != pending[i].item->sha256) {
                    std::lock_guard lock(mutex);
                    modified->insert(*pending[i].key);
                }
                pending[i].item->sha256 = found;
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

// The part of an enclosing bundle's scan that lies in its nested bundle `prefix`, as a scan of
// that bundle alone would find it: its files are not read again.
BundleScan scanWithin(const BundleScan& outer, const fs::path& outerBundle, const std::string& prefix) {
    const std::string root = prefix + "/";
    const std::string excluded = root + sealFolder(outerBundle / prefix) + "/";
    auto inside = [&](const std::string& key) { return key.starts_with(root) && !(key + "/").starts_with(excluded); };
    BundleScan scan;
    for (auto it = outer.items.lower_bound(root); it != outer.items.end() && it->first.starts_with(root); ++it) {
        if (inside(it->first)) scan.items.emplace_hint(scan.items.end(), it->first.substr(root.size()), it->second);
    }
    for (const auto& key : outer.specialFiles) {
        if (inside(key)) scan.specialFiles.push_back(key.substr(root.size()));
    }
    for (const auto& key : outer.writableByOthers) {
        if (inside(key)) scan.writableByOthers.push_back(key.substr(root.size()));
    }
    return scan;
}

} // namespace

namespace {

// Every regular file and link below `bundle`, except under its seal folder. With a seal, each
// sealed item found is moved from it into the scan (so that the listing is held once, however
// large) and compared: what is left in the seal is missing; what differs or is unsealed is
// noted in `modified` and `added`.
BundleScan scan(const fs::path& bundle, SealMap* sealed, std::set<std::string>* modified, std::set<std::string>* added) {
    BundleScan scan;
    std::vector<PendingDigest> pending;
    std::exception_ptr walkError; // reported after any earlier file's error
    const std::string excluded = sealFolder(bundle) + "/";
    // Where the found item goes; true when its digest is to be compared with the sealed one.
    auto place = [&](const std::string& key, SealedItem found) -> std::pair<SealMap::iterator, bool> {
        if (sealed) {
            if (auto node = sealed->extract(key)) {
                if (found.kind == SealedItem::Kind::file) found.sha256 = node.mapped().sha256;
                const bool asSealed = node.mapped() == found;
                if (!asSealed) {
                    modified->insert(key);
                    node.mapped() = found;
                }
                return {scan.items.insert(std::move(node)).position, asSealed};
            }
            added->insert(key);
        }
        return {scan.items.insert_or_assign(key, std::move(found)).first, false};
    };
    try {
        for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator(); ++it) {
            const auto key = it->path().lexically_relative(bundle).generic_string();
            if ((key + "/").starts_with(excluded)) {
                if (it->is_directory()) it.disable_recursion_pending();
                continue;
            }
            struct stat info {};
            if (::lstat(it->path().c_str(), &info) != 0) throwFileError("inspect", it->path());
            if (S_ISLNK(info.st_mode)) {
                place(key, {SealedItem::Kind::symlink, {}, false, fs::read_symlink(it->path()).string()});
            } else if (S_ISREG(info.st_mode)) {
                const bool executable = (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
                const auto [item, compare] = place(key, {SealedItem::Kind::file, {}, executable, {}});
                pending.push_back({&item->first, &item->second, info.st_dev, info.st_ino, info.st_mode, compare});
            } else if (!S_ISDIR(info.st_mode)) {
                scan.specialFiles.push_back(key);
            }
            if (!S_ISLNK(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) scan.writableByOthers.push_back(key);
        }
    } catch (...) {
        walkError = std::current_exception();
    }
    digestAll(bundle, pending, modified);
    if (walkError) std::rethrow_exception(walkError);
    return scan;
}

// "file missing" and "file modified" lines in key order, from the seal's items left unfound
// and the keys found changed.
std::vector<std::string> missingOrModified(const SealMap& unfound, const std::set<std::string>& modified) {
    std::vector<std::string> problems;
    auto missing = unfound.begin();
    auto changed = modified.begin();
    while (missing != unfound.end() || changed != modified.end()) {
        if (changed == modified.end() || (missing != unfound.end() && missing->first < *changed)) {
            problems.push_back("file missing: " + (missing++)->first);
        } else {
            problems.push_back("file modified: " + *changed++);
        }
    }
    return problems;
}

// The same for a scan made before the seal was read.
SealDifferences compareWithSeal(const BundleScan& scan, const SealMap& sealed) {
    SealDifferences differences;
    for (const auto& [key, item] : sealed) {
        auto found = scan.items.find(key);
        if (found == scan.items.end()) differences.problems.push_back("file missing: " + key);
        else if (found->second != item) differences.problems.push_back("file modified: " + key);
    }
    for (const auto& [key, item] : scan.items) {
        if (!sealed.contains(key)) differences.added.insert(key);
    }
    return differences;
}

} // namespace

BundleScan scanBundle(const fs::path& bundle) { return scan(bundle, nullptr, nullptr, nullptr); }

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

std::vector<std::string> nestedCode(const fs::path& bundle) {
    std::vector<std::string> nested;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(bundle, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_directory() || it->is_symlink()) continue;
        if (isNestedCodeName(it->path().filename()) && hasOwnSeal(it->path())) {
            nested.push_back(it->path().lexically_relative(bundle).generic_string());
            it.disable_recursion_pending(); // its own nested code is its own business
        }
    }
    return nested;
}

namespace {

// `enclosing`, when given, is the scan of the bundle this one is nested in, at `prefix`.
std::vector<std::string> verifySeal(const fs::path& bundle, VerifyOptions options, const BundleScan* enclosing,
                                    const fs::path& enclosingBundle, const std::string& prefix) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(bundle, error))) return {"code object is not signed at all"};
    const auto sealDir = bundle / sealFolder(bundle);
    std::optional<SealMap> sealed;
    { // the seal's bytes are let go before the bundle is read: they are as large as its listing
        const auto codeResources = readFileBytes(sealDir / "CodeResources");
        if (!codeResources) return {"code object is not signed at all"};
        sealed = parseCodeResources(*codeResources);
        if (!sealed) return {"invalid or unsupported format for signature"};
        if (fs::exists(fs::symlink_status(sealDir / "CodeSignature", error))) {
            const auto der = readFileBytes(sealDir / "CodeSignature");
            std::string problem = "the signature cannot be read";
            if (!der || !checkSignature(*der, *codeResources, problem)) {
                return {"invalid signature (code or signature have been modified): " + problem};
            }
        }
    }

    BundleScan scan;
    SealDifferences differences;
    try {
        // Nested code inside the enclosing seal folder was never scanned: read it on its own.
        if (enclosing && !(prefix + "/").starts_with(sealFolder(enclosingBundle) + "/")) {
            scan = scanWithin(*enclosing, enclosingBundle, prefix);
            differences = compareWithSeal(scan, *sealed);
        } else {
            std::set<std::string> modified;
            scan = seal::scan(bundle, &*sealed, &modified, &differences.added);
            differences.problems = missingOrModified(*sealed, modified);
        }
    } catch (const std::exception& scanError) {
        return {std::string("the bundle cannot be read: ") + scanError.what()};
    }
    sealed.reset();
    auto problems = std::move(differences.problems);
    if (options.strict) {
        for (const auto& [key, item] : scan.items) {
            if (differences.added.contains(key)) problems.push_back("file added: " + key);
            if (item.kind == SealedItem::Kind::symlink) {
                if (auto problem = linkProblem(bundle, key, item.linkTarget); !problem.empty()) {
                    problems.push_back(problem);
                }
            }
        }
        for (const auto& key : scan.specialFiles) problems.push_back("unsupported file type: " + key);
        if (writableByOthers(fs::symlink_status(bundle, error).permissions())) {
            problems.push_back("writable by group or others: .");
        }
        for (const auto& key : scan.writableByOthers) problems.push_back("writable by group or others: " + key);
        for (auto& problem : sealFolderProblems(bundle)) problems.push_back(std::move(problem));
    }
    if (!problems.empty()) problems.insert(problems.begin(), "a sealed resource is missing or invalid");
    if (options.deep) {
        for (const auto& nested : nestedCode(bundle)) {
            for (const auto& problem : verifySeal(bundle / nested, options, &scan, bundle, nested)) {
                problems.push_back("nested code is modified or invalid: " + nested + ": " + problem);
            }
        }
    }
    return problems;
}

} // namespace

std::vector<std::string> verifySeal(const fs::path& bundle, VerifyOptions options) {
    return verifySeal(bundle, options, nullptr, {}, {});
}

} // namespace talvermin::seal
