# Runs at install time, after wicketry-common.pc is installed (development
# files). Expects WICKETRY_LIBDIR.
set(destdir "$ENV{DESTDIR}")
if(IS_ABSOLUTE "${WICKETRY_LIBDIR}")
  set(libdir "${WICKETRY_LIBDIR}")
else()
  set(libdir "${CMAKE_INSTALL_PREFIX}/${WICKETRY_LIBDIR}")
endif()

# wicketry-common.pc names its prefix as configured; give it the prefix of
# this install, so that a package built from a /usr/local tree still says /usr.
set(pc_file "${destdir}${libdir}/pkgconfig/wicketry-common.pc")
if(EXISTS "${pc_file}")
  file(READ "${pc_file}" pc)
  string(REGEX REPLACE "^prefix=[^\n]*" "prefix=${CMAKE_INSTALL_PREFIX}" pc "${pc}")
  file(WRITE "${pc_file}" "${pc}")
endif()
