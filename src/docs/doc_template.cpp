#include "docs/doc_template.hpp"

namespace quorvia::docs {

std::string_view docTemplate() {
  // The build fails when the file is missing, so the lookup always finds it.
  std::string_view text =
      util::findEmbeddedFile(descriptionFiles(), "api_description.json.tmpl")->bytes;
  // The file ends with a line break, as text files do; the description served ends with "}".
  if (text.ends_with('\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace quorvia::docs
