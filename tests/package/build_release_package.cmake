# Makes the Debian package of the release preset afresh in PACKAGE_DIR, as `make package` does:
# the build that is shipped is the one whose hardening and lintian checks count.
#   -DSOURCE_DIR=... -DPACKAGE_DIR=... -DCPACK=... -DJOBS=N
file(REMOVE_RECURSE "${PACKAGE_DIR}")
foreach(step "--preset;release" "--build;--preset;release;--parallel;${JOBS}")
  execute_process(COMMAND "${CMAKE_COMMAND}" ${step} WORKING_DIRECTORY "${SOURCE_DIR}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake ${step} failed (${result})")
  endif()
endforeach()
execute_process(COMMAND "${CPACK}" --config "${SOURCE_DIR}/build/release/CPackConfig.cmake"
                        -B "${PACKAGE_DIR}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed (${result})")
endif()
