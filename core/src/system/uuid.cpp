/*
 * Writes and recognises version 4 UUIDs in one exact form, 36 characters with uppercase hex
 * digits, so that the check accepts what the generator makes.
 */
#include "talvermin/system/uuid.hpp"

#include <array>

#include "talvermin/platform/host.hpp"

namespace talvermin {

std::string randomUUIDString() {
    std::array<unsigned char, 16> bytes{};
    platform::randomBytes(bytes.data(), bytes.size());
    // The high nibble becomes the version and byte 8 gets the variant bits: 0xFF turns into 0x4F
    // here and 0xBF there.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

bool isRandomUUIDString(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    // Index 14 is the high digit of byte 6, index 19 that of byte 8.
    return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'A' || text[19] == 'B');
}

} // namespace talvermin
