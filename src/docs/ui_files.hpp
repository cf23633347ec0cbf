#pragma once

#include <span>
#include <string_view>

namespace quorvia::docs {

// One static file of the documentation page (style sheets, scripts, icons), embedded into the
// program at build time from the pinned swagger-ui-dist package.
struct UiFile {
  std::string_view name;  // the file's name, without folders
  std::string_view bytes;
};

// Every embedded file. Defined in a source file that the build generates.
std::span<const UiFile> UiFiles();

// The embedded file of that name; nullptr when there is none.
const UiFile* FindUiFile(std::string_view name);

}  // namespace quorvia::docs
