# Manual pages: each made by scdoc from its one source in docs/man, compressed
# as Debian installs them, and installed with the package that holds the
# program it describes.
option(WICKETRY_BUILD_MAN_PAGES "Build and install the manual pages (needs scdoc)" ON)
if(NOT WICKETRY_BUILD_MAN_PAGES)
  return()
endif()
find_program(WICKETRY_SCDOC scdoc)
find_program(WICKETRY_GZIP gzip REQUIRED)
if(NOT WICKETRY_SCDOC)
  message(FATAL_ERROR "scdoc not found: run scripts/bootstrap.sh, or configure with -DWICKETRY_BUILD_MAN_PAGES=OFF")
endif()

set(man_source_dir ${PROJECT_SOURCE_DIR}/docs/man)
set(man_build_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
# page (name.section) and the component that installs it
set(man_pages
  "wicketry-nftables.8|server"
  "wicketry-nftables-check.8|server"
  "wicketry-nftables-ctl.8|server"
  "wicketry-nftables.yaml.5|server"
  "wicketry-knock.1|client")
set(man_outputs)
foreach(entry IN LISTS man_pages)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 page)
  list(GET entry 1 component)
  string(REGEX MATCH "[0-9]$" section "${page}")
  set(output ${man_build_dir}/${page}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_build_dir}
    COMMAND sh -c "'${WICKETRY_SCDOC}' < '${man_source_dir}/${page}.scd' > '${man_build_dir}/${page}'"
    COMMAND ${WICKETRY_GZIP} -9nf ${man_build_dir}/${page}
    DEPENDS ${man_source_dir}/${page}.scd
    COMMENT "Manual page ${page}"
    VERBATIM)
  list(APPEND man_outputs ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_outputs})
