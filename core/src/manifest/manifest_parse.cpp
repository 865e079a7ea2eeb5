// The manifest reader: a fixed YAML subset read line by line by a two-state machine
// (outside / inside the "files:" list). Anything outside the subset is skipped silently;
// the only reported failure is a missing version.

#include <limits>

#include "talvermin/manifest/manifest_parser.hpp"
#include "talvermin/text/text.hpp"

namespace talvermin::ManifestParser {
namespace {

struct KeyValue {
    std::string_view key;
    std::string_view value;
};

std::optional<KeyValue> splitKeyValue(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto key = text::trimBlanks(line.substr(0, colon));
    if (key.empty()) return std::nullopt;
    return KeyValue{key, text::trimBlanks(line.substr(colon + 1))};
}

std::string unquote(std::string_view value) {
    if (value.size() >= 2 && ((value.front() == '\'' && value.back() == '\'') ||
                              (value.front() == '"' && value.back() == '"'))) {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

// An optional sign and one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parseSize(std::string_view value) {
    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    if (value.empty()) return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN is representable.
    std::int64_t result = 0;
    constexpr std::int64_t minimum = std::numeric_limits<std::int64_t>::min();
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (result < (minimum + digit) / 10) return std::nullopt;
        result = result * 10 - digit;
    }
    if (!negative) {
        if (result == minimum) return std::nullopt;
        result = -result;
    }
    return result;
}

class LineMachine {
public:
    void handle(std::string_view line) {
        const auto content = text::trimBlanks(line);
        if (content.empty() || content.starts_with('#')) return;
        const bool indented = line.starts_with(' ');
        if (indented) {
            if (inList_) handleListLine(content);
            return;
        }
        if (inList_) flushCurrentFile();
        if (content == "files:") {
            inList_ = true;
            return;
        }
        inList_ = false;
        if (auto kv = splitKeyValue(content)) applyTopLevelKey(*kv);
    }

    UpdateManifest finish() {
        flushCurrentFile();
        if (!version_ || version_->empty()) throw ManifestError::missingVersion();
        return UpdateManifest{*std::move(version_), std::move(files_), std::move(path_), std::move(sha512_),
                              std::move(releaseDate_)};
    }

private:
    void handleListLine(std::string_view content) {
        std::optional<KeyValue> kv;
        if (content.starts_with("- ")) {
            flushCurrentFile();
            kv = splitKeyValue(text::trimBlanks(content.substr(2)));
        } else {
            kv = splitKeyValue(content);
        }
        if (!kv) return;
        if (kv->key == "url") {
            pendingUrl_ = unquote(kv->value);
        } else if (kv->key == "sha512") {
            pendingSha512_ = unquote(kv->value);
        } else if (kv->key == "size") {
            const auto value = unquote(kv->value);
            pendingSize_ = value.empty() ? std::nullopt : parseSize(value);
        }
    }

    void applyTopLevelKey(const KeyValue& kv) {
        if (kv.key == "version") version_ = unquote(kv.value);
        else if (kv.key == "path") path_ = unquote(kv.value);
        else if (kv.key == "sha512") sha512_ = unquote(kv.value);
        else if (kv.key == "releaseDate") releaseDate_ = unquote(kv.value);
    }

    void flushCurrentFile() {
        if (pendingUrl_ && !pendingUrl_->empty()) {
            files_.push_back({*std::move(pendingUrl_), pendingSha512_.value_or(""), pendingSize_});
        }
        pendingUrl_.reset();
        pendingSha512_.reset();
        pendingSize_.reset();
    }

    std::optional<std::string> version_, path_, sha512_, releaseDate_;
    std::vector<UpdateManifestFile> files_;
    std::optional<std::string> pendingUrl_, pendingSha512_;
    std::optional<std::int64_t> pendingSize_;
    bool inList_ = false;
};

} // namespace

UpdateManifest parse(std::string_view text) {
    // YAML allows one byte-order mark before the first line; editors on Windows write it.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    LineMachine machine;
    // CR LF, a lone CR and LF each end a line; a final line break leaves a final empty line.
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        machine.handle(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    machine.handle(text.substr(start));
    return machine.finish();
}

} // namespace talvermin::ManifestParser
