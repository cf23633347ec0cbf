/*
 * Finds a built-in mail template by its path.
 */
#include "mailer/templates/templates.hpp"

namespace quorvia::mailer::templates {

std::optional<std::string_view> builtinFile(std::string_view path) {
  constexpr std::string_view kFolder = "templates/";
  if (!path.starts_with(kFolder))
    return std::nullopt;
  // The table's names lack the folder: "templates/a.tmpl" is looked up as "a.tmpl".
  if (const auto* file = util::findEmbeddedFile(templateFiles(), path.substr(kFolder.size())))
    return file->bytes;
  return std::nullopt;
}

}  // namespace quorvia::mailer::templates
