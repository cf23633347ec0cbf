# Runs at install time (see Install.cmake), when CMAKE_INSTALL_PREFIX is the final prefix and
# DESTDIR, if set, the folder that stands for the root.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconf_dir "/etc/quorvia-api")
else()
  set(sysconf_dir "${CMAKE_INSTALL_PREFIX}/etc/quorvia-api")
endif()
set(QUORVIA_SETTINGS_FILE "${sysconf_dir}/quorvia-api.env")
set(QUORVIA_BINARY "${CMAKE_INSTALL_PREFIX}/${QUORVIA_INSTALL_BINDIR}/quorvia-api")

configure_file("${QUORVIA_PACKAGING_DIR}/quorvia-api.service.in"
               "${QUORVIA_STAGING_DIR}/quorvia-api.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${QUORVIA_STAGING_DIR}/quorvia-api.service")

# An edited settings file holds the secrets of a running service: a second install keeps it.
if(EXISTS "$ENV{DESTDIR}${QUORVIA_SETTINGS_FILE}")
  message(STATUS "Keeping: $ENV{DESTDIR}${QUORVIA_SETTINGS_FILE}")
else()
  file(INSTALL DESTINATION "${sysconf_dir}" TYPE FILE
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE
       FILES "${QUORVIA_PACKAGING_DIR}/quorvia-api.env")
endif()
