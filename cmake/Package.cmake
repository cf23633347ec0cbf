# The Debian package of a build tree (`make package` for the release build): CPack packs what
# Install.cmake installs under the prefix /usr, and dpkg-shlibdeps finds the libraries the
# binary needs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvia-api)
set(CPACK_PACKAGE_VENDOR quorvia)
set(CPACK_PACKAGE_CONTACT "${QUORVIA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/JSON API server of a small social-content service")
# The package's long description, below the summary line, as control files want it: lines of
# at most 80 columns, a blank one between paragraphs.
set(CPACK_PACKAGE_DESCRIPTION
    "quorvia-api serves the JSON API of accounts, posts, comments and roles under
/v1, keeping its data in PostgreSQL, optionally caching users in Redis and
sending mail through the SendGrid v3 API. It is configured from environment
variables only and keeps no state of its own, so several instances can run
behind a load balancer.

The package holds the server, its database migrations with the script that
applies them, a hardened systemd unit and the settings file that the unit
reads.")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The binary keeps its dynamic symbols (-rdynamic) for stack traces; only debug data goes.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# scripts/migrate runs psql, which the server itself does not need.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "postgresql-client")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/conffiles;${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm;${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
