#pragma once

#include <filesystem>

namespace quorvia::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its content on destruction unless
// keep() was called. path() is empty when it could not be created (a test failure is recorded).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  // Leaves the directory in place, for a look at its files after a failed test.
  void keep() noexcept { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace quorvia::testing
