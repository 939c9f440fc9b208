// The Perl code the packer ships, compiled into the binary from the .pl files beside this one.
#ifndef FERRULE_PACK_EMBEDDED_TEXTS_H
#define FERRULE_PACK_EMBEDDED_TEXTS_H

#include <string_view>

namespace ferrule::pack::text {

extern const std::string_view setup_code;    // setup.pl: the body of "*SETUP"
extern const std::string_view multi_setup_code;  // multi_setup.pl: choosing one of several scripts
extern const std::string_view trace_module;  // trace_deps.pl: the dependency tracer
extern const std::string_view probe_script;  // probe.pl: library location and static scan
extern const std::string_view scanner_module;   // scanner.pm: the packer's own static scan
extern const std::string_view companion_rules;  // companions.txt: what modules pick at run time

}  // namespace ferrule::pack::text

#endif
