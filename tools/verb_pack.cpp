// The `pack` verb of the command line: runs the packer and reports its failures the way
// every verb does.
#include <iostream>

#include "cli_error.h"
#include "pack/pack_command.h"
#include "pack/pack_options.h"
#include "verb.h"

namespace ferrule::cli {

int pack_main(std::span<const std::string_view> args) {
    try {
        const int status = ferrule::pack::run_pack(args, std::cout);
        std::cout.flush();
        return status;
    } catch (const UsageError&) {  // the command line: reported as every verb's is
        std::cout.flush();
        throw;
    } catch (const ferrule::pack::PackError& e) {
        std::cout.flush();
        throw CommandError(std::string("pack: ") + e.what());
    } catch (const std::runtime_error& e) {  // a helper program or file that failed
        std::cout.flush();
        throw CommandError(std::string("pack: ") + e.what());
    }
}

}  // namespace ferrule::cli
