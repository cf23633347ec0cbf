# std::source_location for compilers whose libstdc++ header is empty for them: clang 14 (the
# fuzz and lint presets) lacks the builtin that libstdc++ 12's <source_location> needs, so every
# file of the library and of what links it gets a stand-in force-included. g++ needs nothing.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles(
  "#include <source_location>
   int main() { return static_cast<int>(std::source_location::current().line()); }"
  QUORVIA_HAVE_SOURCE_LOCATION)
if(NOT QUORVIA_HAVE_SOURCE_LOCATION)
  target_compile_options(quorvia_core PUBLIC
                         "SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/source_location_clang14.hpp")
endif()
