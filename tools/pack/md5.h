// MD5 of a byte string as 32 lower-case hex digits: the name of the directory a carried
// library is written to, and the contents of "perl.md5".
#ifndef FERRULE_PACK_MD5_H
#define FERRULE_PACK_MD5_H

#include <string>
#include <string_view>

namespace ferrule::pack {

std::string md5_hex(std::string_view bytes);

}  // namespace ferrule::pack

#endif
