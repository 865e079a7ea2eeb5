#pragma once
// The seal's own file, Contents/_CodeSignature/CodeResources: an XML property list that names
// every regular file and symbolic link of a bundle (outside the seal's own folder) with its
// SHA-256, executable flag or link target. Written whole; read as a stream of XML nodes, so
// that a seal of tens of thousands of items is read in memory that does not grow with it.
// Nothing here starts a thread; a reader or stream is used by one thread at a time.

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "talvermin/system/file_descriptor.hpp"

namespace talvermin::seal {

using Sha256 = std::array<unsigned char, 32>;

struct SealedItem {
    enum class Kind { file, symlink } kind = Kind::file;
    Sha256 sha256{};         // files only (lower-case hex in the seal)
    bool executable = false; // files only
    std::string linkTarget; // links only

    bool operator==(const SealedItem&) const = default;
};

// Keys are paths relative to the bundle with "/" separators.
using SealMap = std::map<std::string, SealedItem>;

inline constexpr std::size_t maximumSealSize = 64u << 20;

// Throws std::invalid_argument for a name or link target XML cannot carry.
std::string serializeCodeResources(const SealMap& items);
// nullopt when the bytes are not a well-formed seal. With `onlyKey`, every item is still read
// and checked, but only that one is kept. An item named twice is the one named last.
std::optional<SealMap> parseCodeResources(std::string_view bytes, const std::string* onlyKey = nullptr);
// The same from an open file, read from its start; `digest`, when given, receives the SHA-256
// of the bytes that were read.
std::optional<SealMap> readCodeResources(int file, const std::string* onlyKey = nullptr, Sha256* digest = nullptr);

// A seal's items one after another, as the seal lists them, in memory that does not grow with
// the seal.
class SealStream {
public:
    // `keys`: every key must follow the one before it in byte order, in a single list; a seal
    // that breaks this ends the stream as `unordered`. `any`: a later list of items replaces
    // the earlier ones (`restart`).
    enum class Order { keys, any };
    // An open file, read from its start (not owned), or bytes that outlive the stream.
    SealStream(int file, Order order);
    SealStream(std::string_view bytes, Order order);
    ~SealStream();
    SealStream(SealStream&&) noexcept;
    SealStream& operator=(SealStream&&) noexcept;

    enum class Next { item, end, malformed, unordered, restart };
    // `end` only once the whole seal was read and is well-formed; every call after an end,
    // malformed or unordered returns it again.
    Next next(std::string& key, SealedItem& item);
    // Of a file's bytes, once `next` returned `end`.
    std::optional<Sha256> digestOfFile() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A seal's file (or its signature) opened for reading; not valid unless it is a regular file no
// larger than a seal may be.
FileDescriptor openSealFile(const std::filesystem::path& path);

// A small file's bytes (no more than a seal may hold); nullopt when it is not a readable regular file.
std::optional<std::string> readFileBytes(const std::filesystem::path& path);

} // namespace talvermin::seal
