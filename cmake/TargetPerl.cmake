# Finds the Perl the launcher targets: the perl on PATH (or FERRULE_PERL), which must be a
# threaded build with multiplicity. The launcher compiles against its headers and loads its
# libperl.so at run time; nothing links against libperl.
set(FERRULE_PERL "perl" CACHE STRING "The perl whose library the launcher targets")

function(_ferrule_perl_config key out)
  execute_process(COMMAND ${FERRULE_PERL} -MConfig -e "print \$Config{${key}}"
                  OUTPUT_VARIABLE value RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Cannot run '${FERRULE_PERL} -MConfig' to find the target Perl")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

_ferrule_perl_config(archlibexp PERL_ARCHLIB)
_ferrule_perl_config(useithreads PERL_USEITHREADS)
_ferrule_perl_config(usemultiplicity PERL_USEMULTIPLICITY)
_ferrule_perl_config(PERL_REVISION PERL_REVISION)
_ferrule_perl_config(PERL_VERSION PERL_VERSION_MINOR)
_ferrule_perl_config(PERL_SUBVERSION PERL_VERSION_PATCH)
_ferrule_perl_config(libperl PERL_LIBPERL_NAME)
_ferrule_perl_config(ccflags PERL_CCFLAGS)
_ferrule_perl_config(archname PERL_ARCHNAME)

if(NOT PERL_USEITHREADS STREQUAL "define" OR NOT PERL_USEMULTIPLICITY STREQUAL "define")
  message(FATAL_ERROR "The target Perl (${FERRULE_PERL}, ${PERL_ARCHNAME}) is not a threaded "
                      "build with multiplicity (useithreads='${PERL_USEITHREADS}', "
                      "usemultiplicity='${PERL_USEMULTIPLICITY}'); the launcher needs one.")
endif()

set(PERL_CORE_DIR "${PERL_ARCHLIB}/CORE")
if(NOT EXISTS "${PERL_CORE_DIR}/perl.h")
  message(FATAL_ERROR "No Perl headers in ${PERL_CORE_DIR} (on Debian: apt-get install libperl-dev)")
endif()

# The system library the tests load through FERRULE_LIBPERL and the packer carries by default.
find_file(PERL_LIBPERL_PATH NAMES ${PERL_LIBPERL_NAME} libperl.so
          HINTS "${PERL_CORE_DIR}" /usr/lib/x86_64-linux-gnu /usr/lib64 /usr/lib NO_DEFAULT_PATH)
if(NOT PERL_LIBPERL_PATH)
  message(FATAL_ERROR "Cannot find the target Perl's ${PERL_LIBPERL_NAME}")
endif()

message(STATUS "Target Perl ${PERL_REVISION}.${PERL_VERSION_MINOR}.${PERL_VERSION_PATCH} "
               "(${PERL_ARCHNAME}), headers ${PERL_CORE_DIR}, library ${PERL_LIBPERL_PATH}")

# Compile flags for code that includes the Perl headers: the headers, the target's own
# preprocessor defines, and the version the runtime checks libraries against.
separate_arguments(_perl_ccflags UNIX_COMMAND "${PERL_CCFLAGS}")
set(PERL_COMPILE_DEFINITIONS "")
foreach(flag IN LISTS _perl_ccflags)
  if(flag MATCHES "^-D(.+)$")
    list(APPEND PERL_COMPILE_DEFINITIONS "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(APPEND PERL_COMPILE_DEFINITIONS
     FERRULE_PERL_MINOR=${PERL_VERSION_MINOR}
     FERRULE_LIBPERL_SONAME="${PERL_LIBPERL_NAME}"
     FERRULE_PERL_VERSION_STRING="${PERL_REVISION}.${PERL_VERSION_MINOR}.${PERL_VERSION_PATCH}")
