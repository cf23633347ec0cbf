# The documents that go with the installed server (included by Install.cmake):
#
#   <prefix>/share/doc/quorvia-api/copyright            DEP-5: this project's and the embedded
#   <prefix>/share/doc/quorvia-api/swagger-ui-dist/*     documentation page's licences, notices
#   <prefix>/share/doc/quorvia-api/changelog.gz         CHANGELOG.md in Debian's changelog form
#   <prefix>/share/man/man1/quorvia-api.1.gz            the manual page
#   <prefix>/share/lintian/overrides/quorvia-api        lintian's overrides, each with its reason
#
# Both compressed files are made with gzip -9n, without a name or time stamp, so that a build
# gives the same bytes every time.
set(quorvia_docs_dir ${CMAKE_BINARY_DIR}/docs-generated)
file(MAKE_DIRECTORY ${quorvia_docs_dir})
find_program(QUORVIA_GZIP gzip REQUIRED)
find_program(QUORVIA_AWK awk REQUIRED)

set(QUORVIA_VERSION ${PROJECT_VERSION})
configure_file(packaging/quorvia-api.1.in ${quorvia_docs_dir}/quorvia-api.1 @ONLY)
# sh -c "<pipeline>" sh <arguments>: the pipeline names its programs and files as $1, $2, ...
add_custom_command(
  OUTPUT ${quorvia_docs_dir}/quorvia-api.1.gz
  COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" sh ${QUORVIA_GZIP}
          ${quorvia_docs_dir}/quorvia-api.1 ${quorvia_docs_dir}/quorvia-api.1.gz
  DEPENDS ${quorvia_docs_dir}/quorvia-api.1
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_command(
  OUTPUT ${quorvia_docs_dir}/changelog.gz
  COMMAND sh -c "\"$1\" -v package=quorvia-api -v maintainer=\"$2\" -f \"$3\" \"$4\" | \"$5\" -9n > \"$6\""
          sh ${QUORVIA_AWK} ${QUORVIA_MAINTAINER} ${PROJECT_SOURCE_DIR}/packaging/debian/changelog.awk
          ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${QUORVIA_GZIP} ${quorvia_docs_dir}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/packaging/debian/changelog.awk
  COMMENT "Writing the Debian changelog from CHANGELOG.md"
  VERBATIM)
add_custom_target(quorvia_docs ALL DEPENDS ${quorvia_docs_dir}/quorvia-api.1.gz
                                           ${quorvia_docs_dir}/changelog.gz)

set(quorvia_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/quorvia-api)
install(FILES packaging/debian/copyright ${quorvia_docs_dir}/changelog.gz
        DESTINATION ${quorvia_doc_dir})
install(FILES ${QUORVIA_SWAGGER_UI_DIR}/NOTICE ${QUORVIA_SWAGGER_UI_DIR}/swagger-ui-bundle.js.LICENSE.txt
              ${QUORVIA_SWAGGER_UI_DIR}/swagger-ui-standalone-preset.js.LICENSE.txt
        DESTINATION ${quorvia_doc_dir}/swagger-ui-dist)
install(FILES ${quorvia_docs_dir}/quorvia-api.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME quorvia-api)
