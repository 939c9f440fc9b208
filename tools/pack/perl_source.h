// What the packer reads from Perl sources without a Perl parser: a taint switch on the #!
// line and where a data section begins. Line-based, like perl's own handling of these.
#ifndef FERRULE_PACK_PERL_SOURCE_H
#define FERRULE_PACK_PERL_SOURCE_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrule::pack {

// True when the first line is a #! line whose switches include T (as in "#!/usr/bin/perl -wT").
bool shebang_wants_taint(std::string_view source);

// The words of a #! line that begin with '-' (not "--"): its switches ("-w", "-wT").
std::vector<std::string> shebang_switches(std::string_view source);

struct DataSection {
    std::string package;   // whose DATA handle reads it: main for __END__
    std::size_t offset;    // first byte after the __END__ or __DATA__ line
    bool handle_used;      // the code before it mentions DATA at all
    bool marked_data;      // it starts with __DATA__ (a handle for some code to read)
    bool utf8;             // the code before it says `use utf8`: perl reads DATA as UTF-8
};

// The data section of a main script: after the first line that starts with __END__ or
// __DATA__ outside POD. For __DATA__ the package is the last `package NAME` before it.
std::optional<DataSection> find_data_section(std::string_view source);

// True when a module has a line that starts with __DATA__ (such a module reads its DATA handle).
bool has_module_data_section(std::string_view source);

}  // namespace ferrule::pack

#endif
