/*
 * Hashes names with SHA-256 through OpenSSL and keeps shortened digests in an open-addressing
 * table. NameDigester fetches the algorithm once and starts its contexts afresh for each name or
 * path. NameSet turns a digest into a key with keyOf, and slotOf probes from there for both find
 * and insert. Single names are never removed, so a search may stop at the first empty slot.
 */
#include "name_digest.hpp"

#include <algorithm>
#include <new>
#include <openssl/evp.h>
#include <stdexcept>

namespace talvermin::ditto {

NameDigester::NameDigester()
    : context_(EVP_MD_CTX_new()), prefix_(EVP_MD_CTX_new()), sha256_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {
    // The destructor does not run when a constructor throws, so whatever was obtained is freed
    // here; the OpenSSL functions accept null.
    if (context_ == nullptr || prefix_ == nullptr || sha256_ == nullptr) {
        EVP_MD_free(sha256_);
        EVP_MD_CTX_free(prefix_);
        EVP_MD_CTX_free(context_);
        throw std::bad_alloc();
    }
}

NameDigester::~NameDigester() {
    EVP_MD_free(sha256_);
    EVP_MD_CTX_free(prefix_);
    EVP_MD_CTX_free(context_);
}

NameDigest NameDigester::operator()(std::string_view name) {
    NameDigest digest;
    unsigned int length = 0;
    if (EVP_DigestInit_ex2(context_, sha256_, nullptr) != 1 || EVP_DigestUpdate(context_, name.data(), name.size()) != 1 ||
        EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("cannot compute SHA-256");
    }
    return digest;
}

// For "a/b/c" this gives "a" with length 1 and "a/b" with length 3; the last part is not included.
std::vector<NameDigester::Folder> NameDigester::folders(std::string_view path) {
    std::vector<Folder> found;
    if (EVP_DigestInit_ex2(prefix_, sha256_, nullptr) != 1) throw std::runtime_error("cannot compute SHA-256");
    std::size_t hashed = 0;
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        if (slash == 0) continue; // an absolute path's root is no folder of its own
        Folder folder{slash, {}};
        unsigned int length = 0;
        // The digest of the path so far is taken from a copy, so that the path goes on from there.
        if (EVP_DigestUpdate(prefix_, path.data() + hashed, slash - hashed) != 1 ||
            EVP_MD_CTX_copy_ex(context_, prefix_) != 1 || EVP_DigestFinal_ex(context_, folder.digest.data(), &length) != 1 ||
            length != folder.digest.size()) {
            throw std::runtime_error("cannot compute SHA-256");
        }
        // The slash itself is hashed only with the next part, so each digest equals what
        // operator() gives for that folder's name.
        hashed = slash;
        found.push_back(folder);
    }
    return found;
}

NameSet::Slot NameSet::keyOf(const NameDigest& digest) {
    Slot key;
    std::memcpy(&key.first, digest.data(), sizeof key.first);
    std::memcpy(&key.second, digest.data() + sizeof key.first, sizeof key.second);
    key.first |= 1; // never zero
    key.second &= ~std::uint64_t{1};
    return key;
}

// Needs a table with at least one empty slot, or the search for an absent key would never end;
// insert sees to that by growing first.
std::size_t NameSet::slotOf(const Slot& key) const {
    const std::size_t mask = slots_.size() - 1;
    // The digest's own bits spread the names; the lowest is always set, so leave it out.
    for (std::size_t at = (key.first >> 1) & mask;; at = (at + 1) & mask) {
        const auto& slot = slots_[at];
        if (slot.first == 0 || (slot.first == key.first && (slot.second & ~std::uint64_t{1}) == key.second)) return at;
    }
}

std::optional<bool> NameSet::find(const NameDigest& digest) const {
    if (slots_.empty()) return std::nullopt;
    const auto& slot = slots_[slotOf(keyOf(digest))];
    if (slot.first == 0) return std::nullopt;
    return (slot.second & 1) != 0;
}

bool NameSet::insert(const NameDigest& digest, bool bit) {
    // Growing comes before slotOf because it moves the slots. An empty table grows at once (4 >
    // 0), and one of 1024 slots at the 769th name (3076 > 3072).
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    auto key = keyOf(digest);
    auto& slot = slots_[slotOf(key)];
    if (slot.first != 0) return false;
    key.second |= bit ? 1 : 0;
    slot = key;
    ++used_;
    return true;
}

void NameSet::grow() {
    std::vector<Slot> previous(std::max<std::size_t>(slots_.size() * 2, 1024));
    previous.swap(slots_); // the larger table, empty, is the set's now
    for (const auto& slot : previous) {
        // The slot serves as its own key, name's bit included: the names are distinct, so the
        // search ends at an empty slot regardless.
        if (slot.first != 0) slots_[slotOf(slot)] = slot;
    }
}

void NameSet::clear() {
    // Swapping with an empty vector frees the memory, which the vector's own clear would keep as
    // capacity.
    std::vector<Slot>().swap(slots_);
    used_ = 0;
}

} // namespace talvermin::ditto
