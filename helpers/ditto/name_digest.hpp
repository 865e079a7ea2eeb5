#pragma once
// SHA-256 of entry names: a small fixed-size stand-in for a name wherever tens of thousands of
// them are remembered, as safe to compare as the names themselves.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;
struct evp_md_st;

namespace talvermin::ditto {

using NameDigest = std::array<unsigned char, 32>;

// One per thread: it keeps its hashing context between names.
class NameDigester {
public:
    NameDigester();
    NameDigester(const NameDigester&) = delete;
    NameDigester& operator=(const NameDigester&) = delete;
    ~NameDigester();

    NameDigest operator()(std::string_view name);

    struct Folder {
        std::size_t length; // of its name: the part of the path before a "/"
        NameDigest digest;
    };
    // Every folder on a path's way, from the top down, each name hashed once as part of the
    // next (a path nested thousands of folders deep costs no more than its own length).
    std::vector<Folder> folders(std::string_view path);

private:
    evp_md_ctx_st* context_;
    evp_md_ctx_st* prefix_; // the path so far, while `folders` goes down it
    evp_md_st* sha256_;
};

// A set of names, each with one bit of its own, kept as half of each name's SHA-256 in one
// table: 16 bytes a name plus room to spare, with no allocation per name. Two names share a
// half digest with a chance of one in 2^127; were they ever to, the second would be taken for
// the first (and refused, or its folder not made), never written over it.
class NameSet {
public:
    // The bit stored with the name, or nullopt when the name is not in the set.
    std::optional<bool> find(const NameDigest& digest) const;
    // False, and nothing changed, when the name is in the set already.
    bool insert(const NameDigest& digest, bool bit);
    // Empties the set and gives its memory back.
    void clear();

private:
    struct Slot {
        std::uint64_t first = 0; // never zero in a slot in use
        std::uint64_t second = 0; // its lowest bit is the name's bit
    };
    static Slot keyOf(const NameDigest& digest);
    std::size_t slotOf(const Slot& key) const; // where it is, or the empty slot where it belongs
    void grow();

    std::vector<Slot> slots_; // a power of two of them, at most three quarters in use
    std::size_t used_ = 0;
};

} // namespace talvermin::ditto
