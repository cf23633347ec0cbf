#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quorvia::util {

// The one filler of "{{ }}" templates, for the mail bodies and the API description.
//
//   {{define "subject"}} Welcome to {{.ServiceName}} {{end}}
//   {{define "body"}}<p>Hi {{ .Username }}</p>{{end}}
//   {"schemes": {{ marshal .Schemes }}}
//
// Supported actions: {{define "name"}} ... {{end}} at the top level (blocks do not nest),
// {{.Field}} (spaces inside the markers allowed), {{function .Field}} where the syntax allows
// functions, and {{/* comment */}}. Everything else is a parse error. The text outside the
// blocks forms the unnamed block "", which a template without defines consists of.
class TextTemplate {
 public:
  // How the template is written: its markers, and whether a field may name a function.
  struct Syntax {
    std::string_view open = "{{";
    std::string_view close = "}}";
    bool functions = false;
  };

  // One insertion: {{.name}} or {{function .name}}.
  struct Field {
    std::string function;  // empty without one
    std::string name;      // without the leading dot
  };

  // The text that replaces a field; nothing when there is none, which fails the rendering.
  using Lookup = std::function<std::optional<std::string>(const Field&)>;

  // Renders block with the texts of lookup. A block that does not exist or a field that lookup
  // cannot fill is an error; the block's text, spaces included, is kept exactly.
  Result<std::string> render(std::string_view block, const Lookup& lookup) const;

  const std::string& name() const noexcept { return name_; }

 private:
  struct Piece {
    bool isField = false;
    std::string text;  // the literal text
    Field field;
  };
  std::string name_;
  std::map<std::string, std::vector<Piece>, std::less<>> blocks_;

  friend Result<TextTemplate> parseTextTemplate(std::string_view name, std::string_view text,
                                                Syntax syntax);
};

// Parses text; name appears in error messages ("template <name>:<line>: ...").
Result<TextTemplate> parseTextTemplate(std::string_view name, std::string_view text,
                                       TextTemplate::Syntax syntax = {});

}  // namespace quorvia::util
