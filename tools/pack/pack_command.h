// `ferrule pack`: from the command line to the written executable or shared bundle.
#ifndef FERRULE_PACK_PACK_COMMAND_H
#define FERRULE_PACK_PACK_COMMAND_H

#include <ostream>
#include <span>
#include <string_view>

namespace ferrule::pack {

// Packs as `args` (the words after "pack") say; the help, the -v listing and the summary line
// go to `out`. Returns 0; throws PackError with a one-line message on any failure.
int run_pack(std::span<const std::string_view> args, std::ostream& out);

}  // namespace ferrule::pack

#endif
