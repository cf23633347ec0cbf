#pragma once

#include <span>
#include <string_view>

#include "util/embedded_file.hpp"

namespace quorvia::docs {

// One static file of the documentation page (style sheets, scripts, icons), embedded into the
// program at build time from the pinned swagger-ui-dist package.
using UiFile = util::EmbeddedFile;

// Every embedded file. Defined in a source file that the build generates.
std::span<const UiFile> uiFiles();

// The embedded file of that name; nullptr when there is none.
inline const UiFile* findUiFile(std::string_view name) {
  return util::findEmbeddedFile(uiFiles(), name);
}

}  // namespace quorvia::docs
