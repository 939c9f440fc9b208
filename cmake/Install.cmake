# `cmake --install BUILD --prefix P` and the Debian package (`cpack -G DEB` in the build
# directory, or the `package` target).
#
# P/bin/ferrule finds its launchers in P/lib/ferrule (see default_launcher in the packer),
# so an installed tree may be moved as a whole.
if(NOT TARGET ferrule)
  return()
endif()

install(TARGETS ferrule RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ferrule-launcher RUNTIME DESTINATION ${FERRULE_INSTALL_LAUNCHER_DIR})
if(TARGET ferrule-launcher-static)
  install(TARGETS ferrule-launcher-static RUNTIME DESTINATION ${FERRULE_INSTALL_LAUNCHER_DIR})
endif()
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package. The tools' own needs come from dpkg-shlibdeps; the rest is what
# packing needs at run time: the perl that traces the program, the Perl library that
# executables carry by default (the one the launcher was built against), and the static
# scanner, which the packer works without (it says so) and is therefore recommended.
set(_perl_series "${PERL_REVISION}.${PERL_VERSION_MINOR}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrule)
set(CPACK_PACKAGE_VENDOR "Ferrule")
set(CPACK_PACKAGE_CONTACT "Ferrule developers <ferrule@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "packs a Perl program and what it loads into one executable")
set(CPACK_PACKAGE_DESCRIPTION
    "Ferrule turns a Perl program, its modules, their shared objects and the Perl library
into one executable for Linux x86-64 that needs nothing installed to run.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
find_program(FERRULE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(FERRULE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "perl (>= ${_perl_series}), perl (<< ${_perl_series}.999), libperl${_perl_series}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libmodule-scandeps-perl")
include(CPack)
