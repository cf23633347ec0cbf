#include "docs/swagger.hpp"

#include <optional>

#include "util/json_writer.hpp"
#include "util/text_template.hpp"

namespace quorvia::docs {
namespace {

constexpr std::string_view kDefaultLeftDelim = "{{";
constexpr std::string_view kDefaultRightDelim = "}}";

// The description goes inside a JSON string of the template; these three are the characters it
// may well contain that would end or break that string.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// What the placeholders read: the description's members, the description text with its line
// breaks already written as \n.
struct Values {
  const Swagger& doc;
  std::string description;
};

const std::string* textValue(const Values& values, std::string_view name) {
  if (name == "Version")
    return &values.doc.version;
  if (name == "Host")
    return &values.doc.host;
  if (name == "BasePath")
    return &values.doc.basePath;
  if (name == "Title")
    return &values.doc.title;
  if (name == "Description")
    return &values.description;
  return nullptr;
}

// The text that replaces one placeholder; nothing when its value or function is unknown.
std::optional<std::string> evaluate(const Values& values, const util::TextTemplate::Field& field) {
  if (field.name == "Schemes") {
    if (field.function != "marshal")
      return std::nullopt;
    return util::toJson(values.doc.schemes);
  }
  const std::string* text = textValue(values, field.name);
  if (!text)
    return std::nullopt;
  if (field.function.empty())
    return *text;
  if (field.function == "escape")
    return escape(*text);
  if (field.function == "marshal")
    return util::toJson(*text);
  return std::nullopt;
}

std::optional<std::string> fill(const Values& values) {
  const Swagger& doc = values.doc;
  const util::TextTemplate::Syntax syntax{
      .open = doc.leftDelim.empty() ? kDefaultLeftDelim : doc.leftDelim,
      .close = doc.rightDelim.empty() ? kDefaultRightDelim : doc.rightDelim,
      .functions = true,
  };
  auto parsed = util::parseTextTemplate("description", doc.swaggerTemplate, syntax);
  if (!parsed)
    return std::nullopt;
  auto filled = parsed->render(
      "", [&values](const util::TextTemplate::Field& field) { return evaluate(values, field); });
  if (!filled)
    return std::nullopt;
  return std::move(filled.value());
}

}  // namespace

std::string Swagger::readDoc() const {
  // Line breaks become \n before any placeholder is filled, so the description keeps its JSON
  // string on one line even where it is inserted without escape.
  Values values{*this, {}};
  values.description.reserve(description.size());
  for (const char c : description) {
    if (c == '\n') {
      values.description += "\\n";
    } else {
      values.description += c;
    }
  }
  if (auto doc = fill(values))
    return std::move(*doc);
  return std::string(swaggerTemplate);
}

}  // namespace quorvia::docs
