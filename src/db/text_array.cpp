/*
 * Converts between a list of strings and PostgreSQL's array literal. The encoder quotes each
 * element whatever it holds, so it needs no test for special content. The decoder walks the text
 * once with a single position and reads quoted and bare elements. Text that does not form one flat
 * list ends it with an error, so a caller gets the whole list or nothing.
 */
#include "db/text_array.hpp"

#include <cctype>

namespace quorvia::db {
namespace {

util::Error malformed(std::string_view text) {
  return util::Error::New("malformed text array: \"" + std::string(text) + "\"");
}

bool isArraySpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The size test keeps the index inside word. The cast is needed because toupper is undefined for
// negative char values.
bool equalsNull(std::string_view word) {
  if (word.size() != 4)
    return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::toupper(static_cast<unsigned char>(word[i])) != "NULL"[i])
      return false;
  }
  return true;
}

}  // namespace

std::string encodeTextArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      out += ',';
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\')
        out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

util::Result<std::vector<std::string>> decodeTextArray(std::string_view text) {
  std::vector<std::string> values;
  std::size_t pos = 0;
  const auto skipSpace = [&] {
    while (pos < text.size() && isArraySpace(text[pos]))
      ++pos;
  };
  skipSpace();
  // A literal with explicit bounds, such as [0:1]={a,b}, starts with a bracket and is refused
  // here.
  if (pos >= text.size() || text[pos] != '{')
    return malformed(text);
  ++pos;
  skipSpace();
  // The empty array is settled before the loop, which demands an element after each brace or
  // comma: {a,} fails there.
  if (pos < text.size() && text[pos] == '}') {
    ++pos;
  } else {
    for (;;) {
      skipSpace();
      if (pos >= text.size())
        return malformed(text);
      std::string element;
      if (text[pos] == '{')
        return util::Error::New("text array has more than one dimension");
      if (text[pos] == '"') {
        ++pos;
        bool closed = false;
        while (pos < text.size()) {
          const char c = text[pos++];
          if (c == '"') {
            closed = true;
            break;
          }
          if (c == '\\') {
            if (pos >= text.size())
              return malformed(text);
            element += text[pos++];
          } else {
            element += c;
          }
        }
        if (!closed)
          return malformed(text);
      } else {
        // An unquoted element runs to the next delimiter; backslashes still escape.
        bool escaped = false;
        std::size_t lastKept = 0;  // length of element up to its last escaped or non-space char
        while (pos < text.size() && text[pos] != ',' && text[pos] != '}') {
          const char c = text[pos++];
          if (c == '"' || c == '{')
            return malformed(text);
          if (c == '\\') {
            if (pos >= text.size())
              return malformed(text);
            element += text[pos++];
            escaped = true;
            lastKept = element.size();
          } else {
            element += c;
            if (!isArraySpace(c))
              lastKept = element.size();
          }
        }
        // Drops trailing unescaped spaces but keeps inner ones: {a b , c} gives "a b" and "c".
        element.resize(lastKept);
        if (element.empty() && !escaped)
          return malformed(text);
        // Only a bare NULL means null; a quoted or escaped one is ordinary text.
        if (!escaped && equalsNull(element))
          return util::Error::New("text array holds a NULL element");
      }
      values.push_back(std::move(element));
      skipSpace();
      if (pos >= text.size())
        return malformed(text);
      if (text[pos] == ',') {
        ++pos;
        continue;
      }
      if (text[pos] == '}') {
        ++pos;
        break;
      }
      return malformed(text);
    }
  }
  skipSpace();
  if (pos != text.size())
    return malformed(text);
  return values;
}

}  // namespace quorvia::db
