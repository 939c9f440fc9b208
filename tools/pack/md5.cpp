/*
 * Hashes the bytes with nettle's MD5 in one update and spells the 16-byte digest as hex.
 */
#include "md5.h"

#include <nettle/md5.h>

#include <array>

namespace ferrule::pack {

std::string md5_hex(std::string_view bytes) {
    md5_ctx context;
    md5_init(&context);
    md5_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    std::array<std::uint8_t, MD5_DIGEST_SIZE> digest{};
    md5_digest(&context, digest.size(), digest.data());
    constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
        // Each byte gives two digits, high nibble first: 0x3c becomes "3c".
        text += hex[byte >> 4];
        text += hex[byte & 0xf];
    }
    return text;
}

}  // namespace ferrule::pack
