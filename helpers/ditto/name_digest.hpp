#pragma once
// SHA-256 of entry names: a small fixed-size stand-in for a name wherever tens of thousands of
// them are remembered, as safe to compare as the names themselves.

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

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

private:
    evp_md_ctx_st* context_;
    evp_md_st* sha256_;
};

struct NameDigestHash {
    std::size_t operator()(const NameDigest& digest) const {
        std::size_t value;
        std::memcpy(&value, digest.data(), sizeof value);
        return value;
    }
};

} // namespace talvermin::ditto
