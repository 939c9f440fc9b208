/*
 * Builds the product record: a zero-filled 48-byte header, then each text with a zero byte after
 * it, its offset from the record's start written into the header.
 */
#include "product_record.h"

#include <bit>
#include <cstdint>

namespace ferrule::pack {
namespace {

constexpr std::size_t fixed_part = 48;

void put_u32(std::string& record, std::size_t at, std::uint32_t value, bool swap) {
    // This machine is little-endian; the swapped order is big-endian.
    for (int i = 0; i < 4; ++i) {
        // Unswapped, the least significant byte comes first; swapped, the most significant:
        // 0x01020304 becomes 04 03 02 01 or 01 02 03 04.
        const int shift = swap ? 8 * (3 - i) : 8 * i;
        record[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> shift);
    }
}

}  // namespace

std::string product_record(const ProductInfo& info, bool swap) {
    static_assert(std::endian::native == std::endian::little);
    std::string pairs;
    for (const auto& [key, value] : info.info) pairs += key + "=" + value + ";";

    std::string record(fixed_part, '\0');
    auto append_text = [&](const std::string& text) {
        const auto offset = static_cast<std::uint32_t>(record.size());
        record += text;
        record += '\0';
        return offset;
    };
    put_u32(record, 16, append_text(pairs), swap);
    for (std::size_t i = 0; i < 4; ++i) put_u32(record, 20 + 4 * i, info.version[i], swap);
    put_u32(record, 36, append_text(info.copyright), swap);
    put_u32(record, 40, append_text(info.suffix), swap);
    put_u32(record, 44, append_text(info.caption), swap);
    return record;
}

}  // namespace ferrule::pack
