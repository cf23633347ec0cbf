/*
 * Copies a file's bytes unchanged, in binary mode, through a string stream into one string.
 */
#include "support/files.hpp"

#include <fstream>
#include <sstream>

namespace quorvia::testing {

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quorvia::testing
