# Debian's hardening flags, as dpkg-buildflags gives them to every package of the distribution:
# the stack protector, _FORTIFY_SOURCE (it needs an optimised build, so the release preset
# alone turns this on), and RELRO with BIND_NOW. Only the hardening is taken: the optimisation
# and debug flags stay the build type's (DEB_CXXFLAGS_MAINT_STRIP), and the file-path mapping
# would change the source paths that log lines name.
option(QUORVIA_HARDENING "Build with the hardening flags of dpkg-buildflags" OFF)
if(QUORVIA_HARDENING)
  find_program(QUORVIA_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  set(quorvia_hardening_env
      "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath"
      "DEB_CXXFLAGS_MAINT_STRIP=-g -O2")
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${quorvia_hardening_env}
                            ${QUORVIA_DPKG_BUILDFLAGS} --get ${kind}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    if(kind STREQUAL "LDFLAGS")
      add_link_options(${flags})
    else()
      add_compile_options(${flags})
    endif()
    message(STATUS "Hardening ${kind}: ${flags}")
  endforeach()
endif()
