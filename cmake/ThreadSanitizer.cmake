# The ThreadSanitizer build (option QUORVIA_TSAN, preset `tsan`): everything is compiled with
# -fsanitize=thread, and tests/tsan builds one test program of the tests that exercise state
# shared between threads (rate limiter, pools, logger, access log writer, server shutdown)
# instead of the whole suite; the other tests run single-threaded code that the debug build's
# ASan and UBSan already check.
#
# -O1 keeps the instrumented tests fast enough while leaving stack traces readable. -g1 gives
# the line tables that the reports' stack traces (inlined frames included) need, and compiles in
# about three quarters of the time that full debug information takes. The libraries of the system
# (libpq, hiredis, libcurl, libstdc++) are not instrumented: tests/tsan.supp names the reports
# that come from inside them.

if(QUORVIA_SANITIZE)
  message(FATAL_ERROR "QUORVIA_TSAN and QUORVIA_SANITIZE exclude each other: ThreadSanitizer "
                      "cannot run together with AddressSanitizer")
endif()

add_compile_options(-fsanitize=thread -g1 -O1 -fno-omit-frame-pointer)
add_link_options(-fsanitize=thread)
# With optimisation g++ 12 inlines Asio's allocator of coroutine frames (aligned_alloc) and then
# calls the frame's matching operator delete a mismatch; the pair is Asio's own and correct.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-mismatched-new-delete)
endif()
# Only with optimisation does g++ guess the lengths of snprintf's output from value ranges it
# cannot bound; the debug build, without optimisation, is the gate for warnings, so here they
# are shown but do not stop the build.
add_compile_options(-Wno-error=format-truncation)
# g++ warns that ThreadSanitizer ignores std::atomic_thread_fence, which Asio puts around every
# handler it runs. Those fences only add to the order that Asio's scheduler mutex already makes,
# and ThreadSanitizer sees that mutex.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-tsan)
endif()
