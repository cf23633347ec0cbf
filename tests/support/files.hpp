#pragma once

#include <filesystem>
#include <string>

namespace quorvia::testing {

// The whole content of file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);

}  // namespace quorvia::testing
