# What `cmake --install` puts in place and `make package` packs: the server, the migrations
# with the script that applies them, a systemd unit and the settings file the unit reads.
#
#   <prefix>/bin/quorvia-api
#   <prefix>/share/quorvia-api/migrations/*.sql, scripts/migrate (with scripts/lib.sh)
#   <prefix>/share/quorvia-api/quorvia-api.env.example     the settings with their defaults
#   <prefix>/lib/systemd/system/quorvia-api.service
#   <sysconf>/quorvia-api/quorvia-api.env                   only when not there yet
#
# <sysconf> is /etc for the prefix /usr (the package's) and <prefix>/etc otherwise.
include(GNUInstallDirs)
set(QUORVIA_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/quorvia-api)
# The package's maintainer, also the signer of the changelog's entries.
set(QUORVIA_MAINTAINER "quorvia-api maintainers <maintainers@quorvia.invalid>")

install(TARGETS quorvia-api RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY migrations/ DESTINATION ${QUORVIA_SHARE_DIR}/migrations
        FILES_MATCHING PATTERN "*.sql")
# scripts/migrate finds the migrations in ../migrations, as in the source tree.
install(PROGRAMS scripts/migrate DESTINATION ${QUORVIA_SHARE_DIR}/scripts)
install(FILES scripts/lib.sh DESTINATION ${QUORVIA_SHARE_DIR}/scripts)
install(FILES packaging/quorvia-api.env DESTINATION ${QUORVIA_SHARE_DIR}
        RENAME quorvia-api.env.example)

# The unit names the binary and the settings file by their final paths, which depend on the
# prefix given at install time (`cmake --install --prefix`, /usr in the package): so the unit
# and the settings file are placed by a script that runs then.
install(CODE "set(QUORVIA_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(QUORVIA_PACKAGING_DIR \"${PROJECT_SOURCE_DIR}/packaging\")
set(QUORVIA_STAGING_DIR \"${PROJECT_BINARY_DIR}/install-staging\")")
install(SCRIPT cmake/InstallService.cmake)

# The copyright file, the changelog, the manual page and lintian's overrides.
include(cmake/InstallDocs.cmake)
