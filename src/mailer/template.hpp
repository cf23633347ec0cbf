#pragma once

#include <string>
#include <string_view>

#include "mailer/template_data.hpp"
#include "util/result.hpp"
#include "util/text_template.hpp"

namespace quorvia::mailer {

// How inserted field values are written: as they stand (a mail subject is plain text) or
// escaped for HTML (a mail body), where & < > " ' become character references.
enum class Escape { none, html };

// A parsed mail template: named blocks of text with field insertions, in the syntax of
// util::TextTemplate without functions. Text and actions outside the blocks are checked but
// never rendered.
class Template {
 public:
  // Renders block with data. A block that does not exist or a field that data lacks is an
  // error; the block's text, spaces included, is kept exactly.
  util::Result<std::string> render(std::string_view block, const TemplateData& data,
                                   Escape escape) const;

  const std::string& name() const noexcept { return parsed_.name(); }

 private:
  explicit Template(util::TextTemplate parsed) : parsed_(std::move(parsed)) {}
  util::TextTemplate parsed_;

  friend util::Result<Template> parseTemplate(std::string_view name, std::string_view text);
};

// Parses text; name appears in error messages.
util::Result<Template> parseTemplate(std::string_view name, std::string_view text);

}  // namespace quorvia::mailer
