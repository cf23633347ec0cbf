/*
 * Finds an embedded file by exact name; the first match wins.
 */
#include "docs/ui_files.hpp"

namespace quorvia::docs {

const UiFile* FindUiFile(std::string_view name) {
  for (const UiFile& file : UiFiles()) {
    if (file.name == name)
      return &file;
  }
  return nullptr;
}

}  // namespace quorvia::docs
