// Reads CodeResources as a stream of XML nodes (a whole property-list tree would take several
// times the file's size) and writes it whole with libplist.
#include "code_resources.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <libxml/xmlreader.h>
#include <memory>
#include <plist/plist.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "talvermin/system/file_digest.hpp"
#include "talvermin/text/text.hpp"

namespace fs = std::filesystem;

namespace talvermin::seal {
namespace {

struct ReaderDeleter {
    void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

// The digest written as 64 lower-case hex digits; nullopt for anything else.
std::optional<Sha256> digestFromHex(const std::string& text) {
    if (text.size() != 2 * Sha256().size()) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Sha256 digest;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = value(text[2 * i]), low = value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return digest;
}

// Feeds the parser from an open file, in the parser's own pieces, and keeps a digest of every
// byte it was given.
struct FileSource {
    int file;
    std::size_t total = 0;
    IncrementalDigest digest{DigestAlgorithm::sha256};

    static int read(void* context, char* buffer, int length) {
        auto& source = *static_cast<FileSource*>(context);
        for (;;) {
            const ssize_t count = ::read(source.file, buffer, static_cast<std::size_t>(length));
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) return -1;
            source.total += static_cast<std::size_t>(count);
            if (source.total > maximumSealSize) return -1; // it grew while it was read
            source.digest.update(buffer, static_cast<std::size_t>(count));
            return static_cast<int>(count);
        }
    }
};

constexpr int readerOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// libxml2 prints some errors (an encoding it cannot convert, say) itself, whatever the options:
// the thread's handlers take them instead, and the seal's own reason is what is reported.
void ignoreGenericError(void*, const char*, ...) {}
void silenceLibxml2() {
    xmlSetStructuredErrorFunc(nullptr, [](void*, xmlErrorPtr) {});
    xmlSetGenericErrorFunc(nullptr, &ignoreGenericError);
}

// The elements of a property list, without white space, comments and the document type.
class PlistStream {
public:
    explicit PlistStream(std::string_view bytes) {
        silenceLibxml2();
        if (bytes.empty() || bytes.size() > maximumSealSize) return;
        reader_.reset(xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, readerOptions));
    }
    explicit PlistStream(FileSource& source) {
        silenceLibxml2();
        reader_.reset(xmlReaderForIO(&FileSource::read, nullptr, &source, nullptr, nullptr, readerOptions));
    }

    // Moves to the next element start or end; false at the end or on malformed XML.
    bool next() {
        if (!reader_) return false;
        for (;;) {
            if (xmlTextReaderRead(reader_.get()) != 1) return false;
            const int type = xmlTextReaderNodeType(reader_.get());
            if (type == XML_READER_TYPE_ELEMENT || type == XML_READER_TYPE_END_ELEMENT) return true;
            if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                type == XML_READER_TYPE_ENTITY_REFERENCE) {
                return false; // text where only elements belong
            }
        }
    }
    bool isStart(const char* name) const { return type() == XML_READER_TYPE_ELEMENT && named(name); }
    bool isEnd(const char* name) const { return type() == XML_READER_TYPE_END_ELEMENT && named(name); }
    bool isStart() const { return type() == XML_READER_TYPE_ELEMENT; }
    bool isEmpty() const { return xmlTextReaderIsEmptyElement(reader_.get()) == 1; }

    // The text of the current element, which holds nothing else; the stream ends on its end.
    std::optional<std::string> text() {
        std::string value;
        if (isEmpty()) return value;
        for (;;) {
            if (xmlTextReaderRead(reader_.get()) != 1) return std::nullopt;
            const int type = xmlTextReaderNodeType(reader_.get());
            if (type == XML_READER_TYPE_END_ELEMENT) return value;
            if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || type == XML_READER_TYPE_WHITESPACE) {
                if (const auto* chunk = xmlTextReaderConstValue(reader_.get())) {
                    value += reinterpret_cast<const char*>(chunk);
                }
            } else if (type != XML_READER_TYPE_COMMENT) {
                return std::nullopt;
            }
        }
    }

    enum class Entry { key, end, malformed };
    // In a dictionary: moves past its next key to the start of that key's value, or to the
    // dictionary's end.
    Entry nextEntry(std::string& key) {
        if (!next()) return Entry::malformed;
        if (isEnd("dict")) return Entry::end;
        if (!isStart("key")) return Entry::malformed;
        auto name = text();
        if (!name || !next() || !isStart()) return Entry::malformed;
        key = std::move(*name);
        return Entry::key;
    }

    // Passes over the current element and everything in it.
    bool skip() {
        if (isEmpty()) return true;
        for (int depth = 1; depth > 0;) {
            if (xmlTextReaderRead(reader_.get()) != 1) return false;
            const int type = xmlTextReaderNodeType(reader_.get());
            if (type == XML_READER_TYPE_ELEMENT && !isEmpty()) ++depth;
            else if (type == XML_READER_TYPE_END_ELEMENT) --depth;
        }
        return true;
    }

    // True when the document ended well after the last element.
    bool endsCleanly() {
        for (;;) {
            const int status = xmlTextReaderRead(reader_.get());
            if (status == 0) return true;
            if (status != 1) return false;
            const int type = xmlTextReaderNodeType(reader_.get());
            if (type != XML_READER_TYPE_COMMENT && type != XML_READER_TYPE_WHITESPACE &&
                type != XML_READER_TYPE_SIGNIFICANT_WHITESPACE && type != XML_READER_TYPE_PROCESSING_INSTRUCTION) {
                return false;
            }
        }
    }

private:
    int type() const { return xmlTextReaderNodeType(reader_.get()); }
    bool named(const char* name) const {
        const auto* actual = xmlTextReaderConstName(reader_.get());
        return actual != nullptr && std::string_view(reinterpret_cast<const char*>(actual)) == name;
    }

    std::unique_ptr<xmlTextReader, ReaderDeleter> reader_;
};

// One item's dictionary, the stream at its start; nullopt when it is not a valid item.
std::optional<SealedItem> readItem(PlistStream& stream) {
    if (!stream.isStart("dict")) return std::nullopt;
    std::optional<std::string> sha, link;
    std::optional<bool> executable;
    bool valid = true;
    if (!stream.isEmpty()) {
        for (std::string key;;) {
            const auto entry = stream.nextEntry(key);
            if (entry == PlistStream::Entry::end) break;
            if (entry == PlistStream::Entry::malformed) return std::nullopt;
            if (key == "sha256" || key == "symlink") {
                auto& field = key == "sha256" ? sha : link;
                if (stream.isStart("string")) {
                    field = stream.text();
                    if (!field) return std::nullopt;
                } else {
                    field = std::string();
                    valid = false;
                    if (!stream.skip()) return std::nullopt;
                }
            } else if (key == "executable") {
                if (stream.isStart("true") || stream.isStart("false")) {
                    executable = stream.isStart("true");
                } else {
                    executable = false;
                    valid = false;
                }
                if (!stream.skip()) return std::nullopt;
            } else if (!stream.skip()) {
                return std::nullopt; // other keys say nothing about the item
            }
        }
    }
    SealedItem item;
    if (sha && !link) {
        const auto digest = digestFromHex(*sha);
        item.sha256 = digest.value_or(Sha256{});
        item.executable = executable.value_or(false);
        if (!digest) valid = false;
    } else if (link && !sha && !executable) {
        item.kind = SealedItem::Kind::symlink;
        item.linkTarget = *link;
    } else {
        valid = false;
    }
    if (!valid) return std::nullopt;
    return item;
}

std::optional<SealMap> collect(SealStream& stream, const std::string* onlyKey) {
    SealMap items;
    std::string key;
    SealedItem item;
    for (;;) {
        switch (stream.next(key, item)) {
        case SealStream::Next::item:
            if (!onlyKey || key == *onlyKey) items[key] = std::move(item);
            break;
        case SealStream::Next::restart:
            items.clear(); // a later list replaces an earlier one
            break;
        case SealStream::Next::end:
            return items;
        case SealStream::Next::malformed:
        case SealStream::Next::unordered:
            return std::nullopt;
        }
    }
}

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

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

// A name as an error message shows it: bytes outside printable ASCII as \xNN.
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

struct SealStream::State {
    std::unique_ptr<FileSource> source; // when reading a file
    PlistStream plist;
    Order order;
    enum class Phase { start, top, items, done } phase = Phase::start;
    Next outcome = Next::malformed; // once done
    std::optional<std::uint64_t> format;
    bool listed = false; // a list of items was read
    std::string previousKey;
    bool anyKey = false;
    std::optional<Sha256> digest;

    State(std::unique_ptr<FileSource> file, Order keyOrder) : source(std::move(file)), plist(*source), order(keyOrder) {}
    State(std::string_view bytes, Order keyOrder) : plist(bytes), order(keyOrder) {}

    Next stop(Next result) {
        phase = Phase::done;
        outcome = result;
        if (result == Next::end && source) {
            const auto bytes = source->digest.finish();
            digest.emplace();
            std::copy_n(bytes.begin(), std::min(bytes.size(), digest->size()), digest->begin());
        }
        return result;
    }

    // The top dictionary's entries up to the next list of items, or to its end.
    Next top(std::string& key, SealedItem& item) {
        for (std::string name;;) {
            const auto entry = plist.nextEntry(name);
            if (entry == PlistStream::Entry::malformed) return stop(Next::malformed);
            if (entry == PlistStream::Entry::end) {
                if (!plist.next() || !plist.isEnd("plist") || !plist.endsCleanly()) return stop(Next::malformed);
                return stop(format == 1u && listed ? Next::end : Next::malformed);
            }
            if (name == "format") {
                if (!plist.isStart("integer")) return stop(Next::malformed);
                const auto text = plist.text();
                char* end = nullptr;
                if (!text || text->empty()) return stop(Next::malformed);
                format = std::strtoull(text->c_str(), &end, 10);
                if (*end != '\0' || text->front() == '-') return stop(Next::malformed);
            } else if (name == "files") {
                if (!plist.isStart("dict")) return stop(Next::malformed);
                const bool again = std::exchange(listed, true);
                if (again && order == Order::keys) return stop(Next::unordered);
                anyKey = false;
                if (!plist.isEmpty()) phase = Phase::items;
                if (again) return Next::restart;
                if (phase == Phase::items) return items(key, item);
            } else if (!plist.skip()) {
                return stop(Next::malformed);
            }
        }
    }

    Next items(std::string& key, SealedItem& item) {
        std::string path;
        const auto entry = plist.nextEntry(path);
        if (entry == PlistStream::Entry::malformed) return stop(Next::malformed);
        if (entry == PlistStream::Entry::end) {
            phase = Phase::top;
            return top(key, item);
        }
        auto read = readItem(plist);
        if (!read) return stop(Next::malformed);
        if (order == Order::keys) {
            if (anyKey && !(previousKey < path)) return stop(Next::unordered);
            previousKey = path;
            anyKey = true;
        }
        key = std::move(path);
        item = std::move(*read);
        return Next::item;
    }

    Next next(std::string& key, SealedItem& item) {
        switch (phase) {
        case Phase::done:
            return outcome;
        case Phase::start:
            if (!plist.next() || !plist.isStart("plist") || plist.isEmpty()) return stop(Next::malformed);
            if (!plist.next() || !plist.isStart("dict")) return stop(Next::malformed);
            if (plist.isEmpty()) {
                // No entries at all: what follows must end the document, and still no list was read.
                if (!plist.next() || !plist.isEnd("plist") || !plist.endsCleanly()) return stop(Next::malformed);
                return stop(Next::malformed);
            }
            phase = Phase::top;
            return top(key, item);
        case Phase::top:
            return top(key, item);
        case Phase::items:
            return items(key, item);
        }
        return stop(Next::malformed);
    }
};

SealStream::SealStream(int file, Order order) {
    if (::lseek(file, 0, SEEK_SET) != 0) {
        state_ = std::make_unique<State>(std::string_view(), order);
        return;
    }
    auto source = std::make_unique<FileSource>();
    source->file = file;
    state_ = std::make_unique<State>(std::move(source), order);
}

SealStream::SealStream(std::string_view bytes, Order order) : state_(std::make_unique<State>(bytes, order)) {}

SealStream::~SealStream() = default;
SealStream::SealStream(SealStream&&) noexcept = default;
SealStream& SealStream::operator=(SealStream&&) noexcept = default;

SealStream::Next SealStream::next(std::string& key, SealedItem& item) { return state_->next(key, item); }

std::optional<Sha256> SealStream::digestOfFile() const { return state_->digest; }

std::optional<SealMap> parseCodeResources(std::string_view bytes, const std::string* onlyKey) {
    SealStream stream(bytes, SealStream::Order::any);
    return collect(stream, onlyKey);
}

std::optional<SealMap> readCodeResources(int file, const std::string* onlyKey, Sha256* digest) {
    SealStream stream(file, SealStream::Order::any);
    auto items = collect(stream, onlyKey);
    if (items && digest) *digest = stream.digestOfFile().value_or(Sha256{});
    return items;
}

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

} // namespace talvermin::seal
