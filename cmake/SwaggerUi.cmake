# The documentation page's files: npm installs the packages pinned in package-lock.json into
# the build tree (never the source tree, so several build trees can install at once), and the
# files that the page loads are embedded into quorvia_core. Nothing is fetched at run time.
#
# Needs cmake/EmbedFiles.cmake. Sets QUORVIA_SWAGGER_UI_SOURCE to the generated source file, for target_sources.

find_program(QUORVIA_NPM npm REQUIRED)

set(QUORVIA_NPM_DIR ${CMAKE_BINARY_DIR}/npm)
set(QUORVIA_SWAGGER_UI_DIR ${QUORVIA_NPM_DIR}/node_modules/swagger-ui-dist)
# Inside node_modules, so a removed node_modules is installed again.
set(quorvia_npm_stamp ${QUORVIA_NPM_DIR}/node_modules/.quorvia-npm-ci.stamp)
file(MAKE_DIRECTORY ${QUORVIA_NPM_DIR})

# The browser test drives Chromium with playwright-core, a development dependency; a build
# without tests leaves it out.
set(quorvia_npm_omit "")
if(DEFINED BUILD_TESTING AND NOT BUILD_TESTING)
  set(quorvia_npm_omit --omit=dev)
endif()

# --ignore-scripts: no package needs an install script, and one of swagger-ui-dist's
# dependencies would only send usage statistics.
add_custom_command(
  OUTPUT ${quorvia_npm_stamp}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/package.json
          ${PROJECT_SOURCE_DIR}/package-lock.json ${QUORVIA_NPM_DIR}
  COMMAND ${CMAKE_COMMAND} -E env npm_config_update_notifier=false
          ${QUORVIA_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
          ${quorvia_npm_omit}
  COMMAND ${CMAKE_COMMAND} -E touch ${quorvia_npm_stamp}
  WORKING_DIRECTORY ${QUORVIA_NPM_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/package.json ${PROJECT_SOURCE_DIR}/package-lock.json
  COMMENT "Installing the npm packages of package-lock.json"
  VERBATIM)

# What index.html loads, plus the OAuth2 redirect page that the authorisation dialog opens.
set(quorvia_swagger_ui_files
    swagger-ui.css index.css swagger-ui-bundle.js swagger-ui-standalone-preset.js
    favicon-16x16.png favicon-32x32.png oauth2-redirect.html oauth2-redirect.js)
quorvia_embed_files(QUORVIA_SWAGGER_UI_SOURCE
  DIR ${QUORVIA_SWAGGER_UI_DIR}
  NAMES ${quorvia_swagger_ui_files}
  HEADER docs/ui_files.hpp NAMESPACE quorvia::docs FUNCTION uiFiles
  DEPENDS ${quorvia_npm_stamp}
  COMMENT "Embedding the documentation page's files")
