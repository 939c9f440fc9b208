/*
 * Holds the fixed table of verbs, each with a name, a one-line summary and the function that runs
 * it; help_main scans this table to find a name and print_main_help lists it in this order.
 */
#include "verb.h"

#include <array>

namespace ferrule::cli {

std::span<const Verb> all_verbs() {
    // The static constexpr array outlives every call, so the returned span stays valid.
    static constexpr std::array verbs{
        Verb{"list", "list the entries of an archive", list_main},
        Verb{"cat", "write one entry's contents to standard output", cat_main},
        Verb{"bundle", "write an archive of files, optionally after a launcher", bundle_main},
        Verb{"pack", "pack a Perl program and what it loads into one executable", pack_main},
        Verb{"size", "show where an executable's bytes go, by group, largest first", size_main},
        Verb{"check", "show what an executable needs from a machine; check this one", check_main},
        Verb{"extract", "write an archive's entries as files under a directory", extract_main},
        Verb{"why", "say why a module is in a packed executable", why_main},
        Verb{"cache", "show or clean the per-user cache of packed programs", cache_main},
        Verb{"help", "show the help of one verb (ferrule help VERB)", help_main},
    };
    return verbs;
}

}  // namespace ferrule::cli
