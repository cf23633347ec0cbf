#pragma once

#include <span>
#include <string_view>

namespace quorvia::util {

// One file built into the program (cmake/EmbedFiles.cmake writes the tables of them).
struct EmbeddedFile {
  std::string_view name;  // the file's name, without folders
  std::string_view bytes;
};

// The file of that name in files; nullptr when there is none.
inline const EmbeddedFile* findEmbeddedFile(std::span<const EmbeddedFile> files,
                                            std::string_view name) {
  for (const EmbeddedFile& file : files) {
    if (file.name == name)
      return &file;
  }
  return nullptr;
}

}  // namespace quorvia::util
