# Runs at install time (cmake --install, and CPack when it stages the .deb), so
# that paths follow the prefix of that install rather than the one configured.
# Expects WICKETRY_SOURCE_DIR, WICKETRY_STAGING_DIR and WICKETRY_SBINDIR.

set(destdir "$ENV{DESTDIR}")

function(wicketry_absolute out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# The configuration: where the daemon looks by default, whatever the prefix.
# An existing file is the administrator's and is never replaced. A package is
# staged into an empty folder, so it always carries the example; on the target
# system dpkg's conffile handling then keeps a changed copy.
set(config_dir "/etc/wicketry-nftables")
if(EXISTS "${destdir}${config_dir}/config.yaml")
  message(STATUS "Keeping existing: ${destdir}${config_dir}/config.yaml")
else()
  file(INSTALL DESTINATION "${config_dir}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE
       FILES "${WICKETRY_SOURCE_DIR}/examples/config.yaml")
endif()

# The service unit: Debian keeps units of packages installed to /usr in
# /lib/systemd/system; for any other prefix, systemd also reads
# PREFIX/lib/systemd/system (for example /usr/local/lib/systemd/system).
wicketry_absolute(sbindir "${WICKETRY_SBINDIR}")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir "/lib/systemd/system")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
file(READ "${WICKETRY_SOURCE_DIR}/packaging/wicketry-nftables.service" unit)
string(REPLACE "=/usr/sbin/wicketry-nftables" "=${sbindir}/wicketry-nftables" unit "${unit}")
# One staging folder per destination, so that two installs at once do not mix.
string(MD5 tag "${destdir}|${CMAKE_INSTALL_PREFIX}")
set(staged "${WICKETRY_STAGING_DIR}/${tag}/wicketry-nftables.service")
file(WRITE "${staged}" "${unit}")
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${staged}")
