#include "docs/swagger.hpp"

#include <optional>

#include "util/json_writer.hpp"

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

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// What the placeholders read: the description's members, the description text with its line
// breaks already written as \n.
struct Values {
  const Swagger& doc;
  std::string description;
};

const std::string* textValue(const Values& values, std::string_view name) {
  if (name == ".Version")
    return &values.doc.version;
  if (name == ".Host")
    return &values.doc.host;
  if (name == ".BasePath")
    return &values.doc.basePath;
  if (name == ".Title")
    return &values.doc.title;
  if (name == ".Description")
    return &values.description;
  return nullptr;
}

// The text that replaces one placeholder; nothing when its action is unknown.
std::optional<std::string> evaluate(const Values& values, std::string_view action) {
  action = trim(action);
  std::string_view function;
  std::string_view name = action;
  if (const auto space = action.find_first_of(" \t"); space != std::string_view::npos) {
    function = action.substr(0, space);
    name = trim(action.substr(space));
  }

  if (name == ".Schemes") {
    if (function != "marshal")
      return std::nullopt;
    return util::toJson(values.doc.schemes);
  }
  const std::string* text = textValue(values, name);
  if (!text)
    return std::nullopt;
  if (function.empty())
    return *text;
  if (function == "escape")
    return escape(*text);
  if (function == "marshal")
    return util::toJson(*text);
  return std::nullopt;
}

std::optional<std::string> fill(const Values& values) {
  const Swagger& doc = values.doc;
  const std::string_view left = doc.leftDelim.empty() ? kDefaultLeftDelim : doc.leftDelim;
  const std::string_view right = doc.rightDelim.empty() ? kDefaultRightDelim : doc.rightDelim;
  const std::string_view text = doc.swaggerTemplate;

  std::string out;
  out.reserve(text.size() + values.description.size() + 64);
  std::size_t pos = 0;
  while (true) {
    const auto open = text.find(left, pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    const auto start = open + left.size();
    const auto close = text.find(right, start);
    if (close == std::string_view::npos)
      return std::nullopt;
    auto value = evaluate(values, text.substr(start, close - start));
    if (!value)
      return std::nullopt;
    out.append(text.substr(pos, open - pos));
    out += *value;
    pos = close + right.size();
  }
}

}  // namespace

std::string Swagger::ReadDoc() const {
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
