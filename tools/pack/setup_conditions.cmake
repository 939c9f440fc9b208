# Writes the names of setup.pl's "#if NAME" blocks as a C++ header, so that the packer's
# table of those names is checked against the code at compile time (setup_text.cpp).
# Run with -DINPUT=setup.pl -DOUTPUT=setup_conditions.h.
file(STRINGS "${INPUT}" lines REGEX "^#if ")
set(names "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^#if ([a-z_]+)$")
    message(FATAL_ERROR "${INPUT}: cannot read '${line}' (#if NAME, NAME in lower case)")
  endif()
  list(APPEND names "${CMAKE_MATCH_1}")
endforeach()
list(REMOVE_DUPLICATES names)
list(TRANSFORM names PREPEND "    \"")
list(TRANSFORM names APPEND "\",")
list(JOIN names "\n" body)
file(WRITE "${OUTPUT}.new" "// Generated from setup.pl's #if lines; do not edit.\n#include <array>\n#include <string_view>\n\nnamespace ferrule::pack::text {\ninline constexpr std::string_view setup_conditions[] = {\n${body}\n};\n}\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
