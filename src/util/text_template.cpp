/*
 * Parses a text with delimited actions into named blocks of literal and field pieces, then renders
 * one block by asking a lookup for each field. Parsing is a single pass that cuts the text at the
 * delimiters and appends each piece to the current block, which define and end actions switch.
 * Text outside a define goes to the block with the empty name. The first error ends parsing or
 * rendering, and no partial result is returned.
 */
#include "util/text_template.hpp"

#include <algorithm>
#include <cstddef>

namespace quorvia::util {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back()))
    text.remove_suffix(1);
  return text;
}

bool isIdentifier(std::string_view text) {
  if (text.empty())
    return false;
  const auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!letter(text.front()))
    return false;
  return std::all_of(text.begin(), text.end(), [&](char c) { return letter(c) || digit(c); });
}

// The name of {{define "name"}}, or nothing when the action is not a well-formed define.
std::optional<std::string_view> defineName(std::string_view action) {
  constexpr std::string_view keyword = "define";
  if (!action.starts_with(keyword))
    return std::nullopt;
  std::string_view rest = action.substr(keyword.size());
  // Without the space test, an action such as defineX "a" would pass as a define.
  if (rest.empty() || !isSpace(rest.front()))
    return std::nullopt;
  rest = trim(rest);
  // A size of at least 3 rules out the empty name "", which is the key of the top-level block.
  if (rest.size() < 3 || rest.front() != '"' || rest.back() != '"')
    return std::nullopt;
  std::string_view name = rest.substr(1, rest.size() - 2);
  if (name.find_first_of("\"\\") != std::string_view::npos)
    return std::nullopt;
  return name;
}

// The field of ".Name", or of "function .Name" when functions are allowed.
std::optional<TextTemplate::Field> fieldOf(std::string_view action, bool functions) {
  std::string_view function;
  std::string_view name = action;
  // The action arrives trimmed, so a space here separates two words: "upper  .Name" gives function
  // "upper" and name ".Name". With a third word, name no longer starts with a dot and is refused
  // below.
  if (const auto space = action.find_first_of(" \t\r\n"); space != std::string_view::npos) {
    if (!functions)
      return std::nullopt;
    function = action.substr(0, space);
    name = trim(action.substr(space));
    if (!isIdentifier(function))
      return std::nullopt;
  }
  // Nested access such as ".A.B" fails here, because "A.B" is not an identifier.
  if (name.size() < 2 || name.front() != '.' || !isIdentifier(name.substr(1)))
    return std::nullopt;
  return TextTemplate::Field{std::string(function), std::string(name.substr(1))};
}

std::size_t lineAt(std::string_view text, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

}  // namespace

Result<TextTemplate> parseTextTemplate(std::string_view name, std::string_view text,
                                       TextTemplate::Syntax syntax) {
  TextTemplate parsed;
  parsed.name_ = std::string(name);
  const auto fail = [&](std::size_t offset, std::string_view message) {
    return Error::New("template " + parsed.name_ + ":" + std::to_string(lineAt(text, offset)) +
                      ": " + std::string(message));
  };

  // Created up front, so the empty name can be rendered even for an empty text. This reference and
  // block point into blocks_ while later defines insert into it, so blocks_ must be a container
  // whose elements stay in place on insertion.
  std::vector<TextTemplate::Piece>& topLevel = parsed.blocks_[""];
  // The block being read, and where its define began (for the error of a missing end).
  std::vector<TextTemplate::Piece>* block = &topLevel;
  std::string blockName;
  std::size_t blockStart = 0;

  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find(syntax.open, pos);
    const std::size_t literalEnd = open == std::string_view::npos ? text.size() : open;
    if (literalEnd > pos)
      block->push_back({false, std::string(text.substr(pos, literalEnd - pos)), {}});
    if (open == std::string_view::npos)
      break;

    const std::size_t close = text.find(syntax.close, open + syntax.open.size());
    if (close == std::string_view::npos)
      return fail(open, "unclosed action");
    const std::string_view raw = text.substr(open, close + syntax.close.size() - open);
    const std::string_view action =
        trim(text.substr(open + syntax.open.size(), close - open - syntax.open.size()));
    pos = close + syntax.close.size();

    if (action.starts_with("/*") && action.ends_with("*/") && action.size() >= 4)
      continue;
    if (action == "end") {
      if (block == &topLevel)
        return fail(open, "{{end}} outside a block");
      block = &topLevel;
      continue;
    }
    // This runs before fieldOf and matches on the prefix alone, so a function whose name starts
    // with "define" is reported as malformed.
    if (action.starts_with("define")) {
      const auto defined = defineName(action);
      if (!defined)
        return fail(open, "malformed action " + std::string(raw));
      if (block != &topLevel)
        return fail(open, "block \"" + std::string(*defined) + "\" defined inside block \"" +
                              blockName + "\"");
      // A repeated name is an error; otherwise the pieces of both definitions would run together
      // in one block.
      auto [it, inserted] = parsed.blocks_.try_emplace(std::string(*defined));
      if (!inserted)
        return fail(open, "block \"" + std::string(*defined) + "\" defined twice");
      block = &it->second;
      blockName = it->first;
      blockStart = open;
      continue;
    }
    if (auto field = fieldOf(action, syntax.functions)) {
      block->push_back({true, {}, std::move(*field)});
      continue;
    }
    return fail(open, "unsupported action " + std::string(raw));
  }
  // The error points at the define that was left open, not at the end of the text.
  if (block != &topLevel)
    return fail(blockStart, "block \"" + blockName + "\" has no {{end}}");
  return parsed;
}

// Literal text and looked-up values are appended unchanged. The function named in a field is not
// applied here: lookup receives the whole Field and has to act on it.
Result<std::string> TextTemplate::render(std::string_view block, const Lookup& lookup) const {
  const auto found = blocks_.find(block);
  if (found == blocks_.end())
    return Error::New("template " + name_ + ": no block \"" + std::string(block) + "\"");
  std::string out;
  for (const Piece& piece : found->second) {
    if (!piece.isField) {
      out += piece.text;
      continue;
    }
    auto value = lookup(piece.field);
    if (!value)
      return Error::New("template " + name_ + ": block \"" + std::string(block) +
                        "\": no field \"" + piece.field.name + "\" in the data");
    out += *value;
  }
  return out;
}

}  // namespace quorvia::util
