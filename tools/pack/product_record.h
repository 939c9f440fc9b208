// The product record, the bundle entry "*" that the launcher publishes as %Ferrule::version.
#ifndef FERRULE_PACK_PRODUCT_RECORD_H
#define FERRULE_PACK_PRODUCT_RECORD_H

#include <string>

#include "pack_options.h"

namespace ferrule::pack {

// Layout: 16 unused bytes (zero); the offset of the key=value; pairs text; major, minor,
// release and build; the offsets of the copyright, suffix and caption texts; then the four
// texts, each ending in a zero byte. Numbers are 32-bit in the archive's byte order
// (`swap`: the order opposite to this machine's).
std::string product_record(const ProductInfo& info, bool swap);

}  // namespace ferrule::pack

#endif
