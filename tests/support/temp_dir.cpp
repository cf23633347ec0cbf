/*
 * Ties the life of a uniquely named directory to an object.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "support/failure.hpp"

namespace quorvia::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base && *base) ? base : "/tmp";
  pattern += "/quorvia-test-XXXXXX";
  // mkdtemp fills in the X's of pattern in place, so path_ is assigned only after it succeeded; an
  // empty path_ tells the destructor that there is nothing to remove.
  if (!mkdtemp(pattern.data())) {
    reportFailure("cannot create a temporary directory from " + pattern + ": " +
                  std::strerror(errno));
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty() || keep_)
    return;
  std::error_code ignored;  // a leftover directory under /tmp is harmless
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorvia::testing
