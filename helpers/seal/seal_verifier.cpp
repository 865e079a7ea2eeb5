#include "seal_verifier.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <system_error>

#include "code_resources.hpp"
#include "parallel_digests.hpp"
#include "seal.hpp"
#include "seal_detail.hpp"
#include "signature.hpp"
#include "talvermin/system/file_descriptor.hpp"
#include "talvermin/text/text.hpp"

namespace fs = std::filesystem;

namespace talvermin::seal {
namespace {

// Lines that say what is wrong, as one problem: nothing when there are none.
std::optional<helpers::Problem> problemOf(std::vector<std::string> lines) {
    if (lines.empty()) return std::nullopt;
    auto reason = std::move(lines.front());
    lines.erase(lines.begin());
    return helpers::Problem{std::move(reason), std::move(lines)};
}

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
std::optional<helpers::Problem> sealFolderProblems(const fs::path& bundle) {
    const auto relative = sealFolder(bundle);
    const auto folder = bundle / relative;
    std::error_code error;
    const auto status = fs::symlink_status(folder, error);
    if (!fs::is_directory(status)) return helpers::Problem{"the seal folder is not a real folder: " + relative};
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
    return problemOf(std::move(problems));
}

std::optional<helpers::Problem> linkProblem(const fs::path& bundle, const std::string& key, const std::string& target) {
    if (target.empty()) return helpers::Problem{"symbolic link is empty: " + key};
    if (target.front() == '/') return helpers::Problem{"symbolic link is absolute: " + key};
    const auto lexical = (fs::path(key).parent_path() / target).lexically_normal();
    const auto first = lexical.begin() == lexical.end() ? fs::path() : *lexical.begin();
    if (lexical.empty() || first == "..") return helpers::Problem{"symbolic link leads outside the bundle: " + key};
    // Links through other links can still climb out: check where the target really leads, as
    // far as it exists (the rest is taken as written), whether or not it ends anywhere.
    std::error_code error;
    const auto real = fs::weakly_canonical(bundle / fs::path(key).parent_path() / target, error);
    if (error) return helpers::Problem{"symbolic link cannot be resolved: " + key};
    const auto root = fs::canonical(bundle, error);
    const auto relative = real.lexically_relative(root);
    if (error || relative.empty() || *relative.begin() == "..") {
        return helpers::Problem{"symbolic link leads outside the bundle: " + key};
    }
    return std::nullopt;
}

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
        ContentDigest signedDigest{};
        const auto signer = der ? checkSignature(*der, file, &signedDigest)
                                : helpers::Checked<SignerDescription>(helpers::Problem{"the signature cannot be read"});
        if (!signer) {
            const std::string noItem; // its form alone
            check->verdict = {whole || readCodeResources(file, &noItem)
                                  ? "invalid signature (code or signature have been modified): " + signer.problem().reason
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
class Verifier final : public detail::BundleVisitor {
public:
    Verifier(const fs::path& bundle, VerifyOptions options, SealReading reading, BundleCheck& top)
        : bundle_(bundle), options_(options), reading_(reading), checks_{&top} {}

    void visit(const helpers::WalkedItem& item) override {
        const auto& key = item.key;
        const auto& info = *item.info;
        std::optional<SealedItem> found;
        if (S_ISLNK(info.st_mode)) {
            found = SealedItem{SealedItem::Kind::symlink, {}, false, fs::read_symlink(bundle_ / key).string()};
        }
        if (S_ISREG(info.st_mode)) {
            found = SealedItem{SealedItem::Kind::file, {}, detail::isExecutable(info.st_mode), {}};
            batch_.push_back({key, info.st_dev, info.st_ino, info.st_mode});
        }
        for (auto* check : checks_) {
            if (!check->comparing() || !check->covers(key)) continue;
            const auto relative = key.substr(check->root.size());
            if (found) compare(*check, relative, *found);
            else if (!S_ISDIR(info.st_mode)) check->specialFiles.push_back(relative);
            if (!S_ISLNK(info.st_mode) && detail::writableByOthers(info.st_mode)) check->writable.push_back(relative);
        }
        if (batch_.size() >= digestBatchSize) flush();
    }

    void enter(const std::string& key) override {
        auto* parent = checks_.back();
        if (!options_.deep || !parent->comparing()) return;
        const auto path = bundle_ / key;
        if (!isNestedCodeName(path.filename()) || !hasOwnSeal(path)) return;
        parent->nested.push_back(openCheck(path, key + "/", reading_));
        parent->nested.back()->name = key.substr(parent->root.size());
        checks_.push_back(parent->nested.back().get());
    }

    void leave(const std::string& key) override {
        auto* check = checks_.back();
        if (checks_.size() == 1 || check->root != key + "/") return;
        flush();
        finish(*check);
        checks_.pop_back();
    }

    // Digests what the walk found so far and notes every file that differs from its seal.
    void flush() {
        digestFiles(bundle_, batch_);
        for (const auto& waiting : waiting_) {
            const auto& file = batch_[waiting.file];
            if (file.digest != waiting.sealed) {
                waiting.check->differences[waiting.line] = "file modified: " + file.key.substr(waiting.check->root.size());
            }
        }
        batch_.clear();
        waiting_.clear();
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
            if (auto folder = sealFolderProblems(check.path)) {
                problems.push_back(std::move(folder->reason));
                for (auto& line : folder->more) problems.push_back(std::move(line));
            }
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
            waiting_.push_back({batch_.size() - 1, &check, check.differences.size(), sealed->sha256});
            check.differences.emplace_back(); // "file modified" once its digest says so
        } else if (!(found == *sealed)) {
            check.differences.push_back("file modified: " + key);
        }
        if (options_.strict && found.kind == SealedItem::Kind::symlink) {
            if (auto problem = linkProblem(check.path, key, found.linkTarget)) {
                check.strictProblems.push_back(std::move(problem->reason));
            }
        }
    }

    const fs::path& bundle_;
    VerifyOptions options_;
    SealReading reading_;
    std::vector<BundleCheck*> checks_; // the bundle, then the nested code the walk is in
    std::vector<FoundFile> batch_;
    // A file of the batch that a check compares with its seal, once its digest is known.
    struct Waiting {
        std::size_t file; // in batch_
        BundleCheck* check;
        std::size_t line; // in its differences
        Sha256 sealed;
    };
    std::vector<Waiting> waiting_;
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
    Verifier verifier(bundle, options, reading, *top);
    try {
        detail::walkBundle(bundle, verifier);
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

std::optional<helpers::Problem> verifySeal(const fs::path& bundle, VerifyOptions options) {
    std::unique_ptr<BundleCheck> check;
    try {
        check = verifyBundle(bundle, options, SealReading::streamed);
    } catch (const SealNotInKeyOrder&) {
        check = verifyBundle(bundle, options, SealReading::whole);
    }
    return problemOf(report(*check));
}

} // namespace talvermin::seal
