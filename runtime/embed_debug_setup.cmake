# Writes runtime/debug_setup.pl as a C++ raw string literal in a header, so that the launcher
# carries it. Run with -DINPUT=debug_setup.pl -DOUTPUT=debug_setup_code.h.
file(READ "${INPUT}" text)
string(FIND "${text}" ")ferrule_embed\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
# Two arguments of the interpreter's command line: an -e text, and a -M text for a program
# run as perl.
set(code "R\"ferrule_embed(${text})ferrule_embed\"")
file(WRITE "${OUTPUT}.new" "// Generated from debug_setup.pl; do not edit.\nnamespace {\nconstexpr char debug_setup[] = \"-e\" ${code};\nconstexpr char debug_perl_setup[] = \"-M5;\" ${code};\n}\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
