#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mailer/template_data.hpp"
#include "util/result.hpp"

namespace quorvia::mailer {

// How inserted field values are written: as they stand (a mail subject is plain text) or
// escaped for HTML (a mail body), where & < > " ' become character references.
enum class Escape { none, html };

// A parsed mail template: named blocks of text with field insertions.
//
//   {{define "subject"}} Welcome to {{.ServiceName}} {{end}}
//   {{define "body"}}<p>Hi {{ .Username }}</p>{{end}}
//
// Supported actions: {{define "name"}} ... {{end}} at the top level (blocks do not nest),
// {{.Field}} (spaces inside the braces allowed) and {{/* comment */}}. Text and actions
// outside the blocks are checked but never rendered. Everything else is a parse error.
class Template {
 public:
  // Renders block with data. A block that does not exist or a field that data lacks is an
  // error; the block's text, spaces included, is kept exactly.
  util::Result<std::string> Render(std::string_view block, const TemplateData& data,
                                   Escape escape) const;

  const std::string& name() const noexcept { return name_; }

 private:
  struct Piece {
    bool isField = false;
    std::string text;  // the literal text, or the field's name
  };
  std::string name_;
  std::map<std::string, std::vector<Piece>, std::less<>> blocks_;

  friend util::Result<Template> ParseTemplate(std::string_view name, std::string_view text);
};

// Parses text; name appears in error messages.
util::Result<Template> ParseTemplate(std::string_view name, std::string_view text);

}  // namespace quorvia::mailer
