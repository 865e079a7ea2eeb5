// Reads CodeResources as a stream of XML nodes: a seal of tens of thousands of items is read
// in memory that does not grow with it (a whole property-list tree would take several times
// the file's size).
#include <cstdlib>
#include <libxml/xmlreader.h>
#include <memory>

#include "seal.hpp"

namespace talvermin::seal {
namespace {

// Turns the bytes of a seal into a map from path to item, or into nullopt as soon as something
// does not have the expected form. parseCodeResources makes one forward pass over a PlistStream
// and hands it to readItem for each entry under "files"; digestFromHex then decodes a file's
// digest. The reader's position is the state they share, so whoever handles a value must leave the
// stream at that value's end. The map is returned only once the whole document has been read, so a
// malformed tail also rejects items that were already parsed.
struct ReaderDeleter {
    void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

// The digest written as 64 lower-case hex digits; nullopt for anything else.
std::optional<Sha256> digestFromHex(const std::string& text) {
    // The length check keeps the indexing below in range: 2 * i + 1 is at most 63.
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
        // The first digit of a pair is the high half: "3f" gives 3 << 4 | 15, which is 63.
        digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return digest;
}

// The elements of a property list, without white space, comments and the document type.
class PlistStream {
public:
    // The size must fit in an int; parseCodeResources makes sure of it with its limit before it
    // builds the stream. Parsing never fetches anything over the network, and errors show only in
    // the results of the reads, not on stderr.
    explicit PlistStream(const std::string& bytes)
        : reader_(xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) {}

    // Moves to the next element start or end; false at the end or on malformed XML.
    bool next() {
        // The reader is null if libxml2 could not create it. The other methods do not check for
        // this, so next() has to succeed once before they are used.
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
    // For an element written as <dict/> the reader reports no end node. Code that reads up to an
    // end must ask this first, or it would run on into the enclosing element.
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
                // The text may come in several pieces, which are joined: "ab<!-- x -->cd" gives
                // "abcd".
                if (const auto* chunk = xmlTextReaderConstValue(reader_.get())) {
                    value += reinterpret_cast<const char*>(chunk);
                }
            } else if (type != XML_READER_TYPE_COMMENT) {
                // A child element or an unexpanded entity reference ends up here, so neither can
                // be silently dropped from a value.
                return std::nullopt;
            }
        }
    }

    // After key, the caller must consume the whole value, with text(), skip() or a nested loop,
    // before it asks for the next entry. Otherwise the value's own contents would be taken for
    // keys of this dictionary, and its end for the dictionary's end.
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
        // The depth counts open elements, starting with the current one. Empty elements are left
        // out because no end node would bring the count down again.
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
            // A read error such as a second root element shows up only here, after the plist
            // element has closed.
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
    // A value of the wrong type only clears this flag, and reading goes on to the end of the
    // dictionary; the item is refused afterwards.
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
    // A file has "sha256" and no "symlink"; a missing "executable" means false. A link has
    // "symlink" alone, so even an "executable" of false makes it invalid. An empty dictionary, or
    // one with both, is invalid too.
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

} // namespace

// With onlyKey, every item is still read and checked, but only the one at that path is kept. A
// well-formed seal without that path therefore gives an empty map, not nullopt.
std::optional<SealMap> parseCodeResources(const std::string& bytes, const std::string* onlyKey) {
    constexpr std::size_t maximumSealSize = 64u << 20;
    if (bytes.empty() || bytes.size() > maximumSealSize) return std::nullopt;
    PlistStream stream(bytes);
    if (!stream.next() || !stream.isStart("plist") || stream.isEmpty()) return std::nullopt;
    if (!stream.next() || !stream.isStart("dict")) return std::nullopt;
    std::optional<std::uint64_t> format;
    std::optional<SealMap> files;
    if (!stream.isEmpty()) {
        for (std::string key;;) {
            const auto entry = stream.nextEntry(key);
            if (entry == PlistStream::Entry::end) break;
            if (entry == PlistStream::Entry::malformed) return std::nullopt;
            if (key == "format") {
                if (!stream.isStart("integer")) return std::nullopt;
                const auto text = stream.text();
                char* end = nullptr;
                if (!text || text->empty()) return std::nullopt;
                format = std::strtoull(text->c_str(), &end, 10);
                // The number must reach the end of the text, so "1x" is refused. The sign is
                // checked because strtoull accepts a minus and wraps the value around.
                if (*end != '\0' || text->front() == '-') return std::nullopt;
            } else if (key == "files") {
                if (!stream.isStart("dict")) return std::nullopt;
                // From here on "files" counts as present, even with no items in it. A repeated
                // "files" starts again with an empty map.
                files.emplace();
                // Without an end node of its own, an empty dictionary would make the inner loop
                // take the outer dictionary's end for its own.
                if (stream.isEmpty()) continue;
                for (std::string path;;) {
                    const auto item = stream.nextEntry(path);
                    if (item == PlistStream::Entry::end) break;
                    if (item == PlistStream::Entry::malformed) return std::nullopt;
                    auto read = readItem(stream);
                    if (!read) return std::nullopt;
                    // If a path is listed twice, the later item replaces the earlier one.
                    if (!onlyKey || path == *onlyKey) (*files)[path] = std::move(*read);
                }
            } else if (!stream.skip()) {
                return std::nullopt;
            }
        }
    }
    // The dictionary must be the only element in the plist, so the next node has to be the plist's
    // end.
    if (!stream.next() || !stream.isEnd("plist") || !stream.endsCleanly()) return std::nullopt;
    // An absent format compares unequal to 1, so it is refused like any other version.
    if (format != 1u || !files) return std::nullopt;
    return files;
}

} // namespace talvermin::seal
