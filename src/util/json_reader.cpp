#include "util/json_reader.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

#include <utf8proc.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quorvia::util::json_detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr std::string_view kHex = "0123456789abcdef";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

void appendHex(std::string& out, unsigned value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(value >> shift) & 0xF];
}

void appendUtf8(std::string& out, std::int32_t code) {
  utf8proc_uint8_t buffer[4];
  const auto length = utf8proc_encode_char(code, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there are not valid UTF-8.
std::size_t validSequenceLength(std::string_view text, std::size_t i) {
  const CodePoint cp = decodeAt(text, i);
  return cp.valid ? cp.size : 0;
}

// A byte as it appears in a syntax error: 'x', '\n', '\x01' or '\xff'.
std::string quoteChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  switch (byte) {
    case '\'':
      return R"('\'')";
    case '\a':
      return R"('\a')";
    case '\b':
      return R"('\b')";
    case '\f':
      return R"('\f')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\v':
      return R"('\v')";
    case '\\':
      return R"('\\')";
    default:
      break;
  }
  std::string text = "'";
  if (byte < 0x20 || byte >= 0x7F) {
    text += "\\x";
    appendHex(text, byte, 2);
  } else {
    text += c;
  }
  text += '\'';
  return text;
}

Error invalidCharacter(char c, std::string_view context) {
  std::string text = "invalid character ";
  text += quoteChar(c);
  text += ' ';
  text += context;
  return Error::New(std::move(text));
}

// Printable as the "%q" quoting of the error text sees it: letters, marks, numbers, punctuation,
// symbols, ASCII space.
bool isPrintable(std::int32_t code) {
  if (code < 0x80)
    return code >= 0x20 && code < 0x7F;
  const auto category = utf8proc_category(code);
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

// The key in double quotes with the escapes of "%q" quoting, so unusual keys stay readable.
std::string quoteKey(std::string_view key) {
  std::string text = "\"";
  std::size_t i = 0;
  while (i < key.size()) {
    const std::size_t length = validSequenceLength(key, i);
    const auto byte = static_cast<unsigned char>(key[i]);
    if (byte >= 0x80 && length == 0) {
      text += "\\x";
      appendHex(text, byte, 2);
      ++i;
      continue;
    }
    std::int32_t code = byte;
    std::size_t advance = 1;
    if (byte >= 0x80) {
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(key.data() + i),
                       static_cast<utf8proc_ssize_t>(length), &code);
      advance = length;
    }
    if (code == '"' || code == '\\') {
      text += '\\';
      text += static_cast<char>(code);
    } else if (isPrintable(code)) {
      text.append(key.substr(i, advance));
    } else {
      switch (code) {
        case '\a':
          text += "\\a";
          break;
        case '\b':
          text += "\\b";
          break;
        case '\f':
          text += "\\f";
          break;
        case '\n':
          text += "\\n";
          break;
        case '\r':
          text += "\\r";
          break;
        case '\t':
          text += "\\t";
          break;
        case '\v':
          text += "\\v";
          break;
        default:
          if (code < 0x20 || code == 0x7F) {
            text += "\\x";
            appendHex(text, static_cast<unsigned>(code), 2);
          } else if (code < 0x10000) {
            text += "\\u";
            appendHex(text, static_cast<unsigned>(code), 4);
          } else {
            text += "\\U";
            appendHex(text, static_cast<unsigned>(code), 8);
          }
      }
    }
    i += advance;
  }
  text += '"';
  return text;
}

// Checks the first value of a body without recursion: containers are kept on an explicit stack,
// so deep nesting costs memory bounded by kMaxDepth, never the call stack.
class Scanner {
 public:
  Scanner(std::string_view text, BodyEnd end) : text_(text), end_(end) {}

  Error run(ValueSpan& span) {
    skipSpace();
    if (atEnd())
      return end_ == BodyEnd::truncated ? tooLarge() : Error::New("EOF");
    span.begin = pos_;
    std::string open;  // the unclosed containers, '{' or '['
    for (;;) {
      // A value starts at pos_.
      if (atEnd())
        return incomplete();
      const char c = text_[pos_];
      bool scalar = true;
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxDepth)
          return invalidCharacter(c, "exceeded max depth");
        open += c;
        ++pos_;
        skipSpace();
        if (atEnd())
          return incomplete();
        if (text_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          scalar = false;
        } else if (c == '{') {
          if (Error error = scanKey())
            return error;
          continue;
        } else {
          continue;
        }
      } else if (Error error = scanScalar(c)) {
        return error;
      }

      // After a value: close containers until the next value starts or the first value ends.
      for (;;) {
        if (open.empty()) {
          // A top-level scalar ends only at the byte after it; a body cut off right there may
          // have gone on (1 followed by 23).
          if (scalar && atEnd() && end_ == BodyEnd::truncated)
            return tooLarge();
          span.end = pos_;
          return {};
        }
        skipSpace();
        if (atEnd())
          return incomplete();
        const char next = text_[pos_];
        const bool inObject = open.back() == '{';
        if (next == ',') {
          ++pos_;
          skipSpace();
          if (inObject) {
            if (Error error = scanKey())
              return error;
          }
          break;
        }
        if (next == (inObject ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          scalar = false;
          continue;
        }
        return invalidCharacter(next,
                                inObject ? "after object key:value pair" : "after array element");
      }
    }
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }

  void skipSpace() {
    while (!atEnd() && isSpace(text_[pos_]))
      ++pos_;
  }

  Error tooLarge() const { return Error::New("http: request body too large"); }

  // The body ended inside the value.
  Error incomplete() const {
    return end_ == BodyEnd::truncated ? tooLarge() : Error::New("unexpected EOF");
  }

  // A member's key and its colon, up to the start of its value.
  Error scanKey() {
    if (atEnd())
      return incomplete();
    if (text_[pos_] != '"')
      return invalidCharacter(text_[pos_], "looking for beginning of object key string");
    if (Error error = scanString())
      return error;
    skipSpace();
    if (atEnd())
      return incomplete();
    if (text_[pos_] != ':')
      return invalidCharacter(text_[pos_], "after object key");
    ++pos_;
    skipSpace();
    return {};
  }

  Error scanScalar(char c) {
    switch (c) {
      case '"':
        return scanString();
      case 't':
        return scanLiteral("true");
      case 'f':
        return scanLiteral("false");
      case 'n':
        return scanLiteral("null");
      default:
        if (c == '-' || isDigit(c))
          return scanNumber();
        return invalidCharacter(c, "looking for beginning of value");
    }
  }

  Error scanString() {
    ++pos_;  // the opening quote
    for (;;) {
      while (!atEnd()) {
        const auto byte = static_cast<unsigned char>(text_[pos_]);
        if (byte == '"' || byte == '\\' || byte < 0x20)
          break;
        ++pos_;
      }
      if (atEnd())
        return incomplete();
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c != '\\')
        return invalidCharacter(c, "in string literal");
      ++pos_;
      if (atEnd())
        return incomplete();
      const char escape = text_[pos_];
      if (escape == 'u') {
        ++pos_;
        for (int digit = 0; digit < 4; ++digit, ++pos_) {
          if (atEnd())
            return incomplete();
          if (hexDigitValue(text_[pos_]) < 0)
            return invalidCharacter(text_[pos_], "in \\u hexadecimal character escape");
        }
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos)
        return invalidCharacter(escape, "in string escape code");
      ++pos_;
    }
  }

  Error scanLiteral(std::string_view word) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (atEnd())
        return incomplete();
      if (text_[pos_] != word[i]) {
        std::string context = "in literal ";
        context += word;
        context += " (expecting ";
        context += quoteChar(word[i]);
        context += ')';
        return invalidCharacter(text_[pos_], context);
      }
    }
    return {};
  }

  void skipDigits() {
    while (!atEnd() && isDigit(text_[pos_]))
      ++pos_;
  }

  // Requires one digit at pos_, with context naming the part of the number in an error.
  Error expectDigit(std::string_view context) {
    if (atEnd())
      return incomplete();
    if (!isDigit(text_[pos_]))
      return invalidCharacter(text_[pos_], context);
    skipDigits();
    return {};
  }

  Error scanNumber() {
    if (text_[pos_] == '-') {
      ++pos_;
      if (atEnd())
        return incomplete();
      if (!isDigit(text_[pos_]))
        return invalidCharacter(text_[pos_], "in numeric literal");
    }
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      skipDigits();
    }
    if (!atEnd() && text_[pos_] == '.') {
      ++pos_;
      if (Error error = expectDigit("after decimal point in numeric literal"))
        return error;
    }
    if (!atEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (text_[pos_] == '+' || text_[pos_] == '-'))
        ++pos_;
      if (Error error = expectDigit("in exponent of numeric literal"))
        return error;
    }
    return {};
  }

  std::string_view text_;
  BodyEnd end_;
  std::size_t pos_ = 0;
};

}  // namespace

Error scanFirstValue(std::string_view body, BodyEnd end, ValueSpan& span) {
  return Scanner(body, end).run(span);
}

Error onlySpaceAfter(std::string_view body, const ValueSpan& span) {
  for (std::size_t pos = span.end; pos < body.size(); ++pos) {
    if (!isSpace(body[pos]))
      return Error::New("invalid character " + quoteChar(body[pos]) + " after top-level value");
  }
  return {};
}

void Cursor::skipSpace() {
  while (pos_ < text_.size() && isSpace(text_[pos_]))
    ++pos_;
}

bool Cursor::atEnd() {
  skipSpace();
  return pos_ >= text_.size();
}

Kind Cursor::kind() {
  skipSpace();
  if (pos_ >= text_.size())
    return Kind::null;
  switch (text_[pos_]) {
    case '{':
      return Kind::object;
    case '[':
      return Kind::array;
    case '"':
      return Kind::string;
    case 't':
    case 'f':
      return Kind::boolean;
    case 'n':
      return Kind::null;
    default:
      return Kind::number;
  }
}

bool Cursor::consume(char expected) {
  skipSpace();
  if (pos_ < text_.size() && text_[pos_] == expected) {
    ++pos_;
    return true;
  }
  return false;
}

bool Cursor::readBool() {
  skipSpace();
  const bool value = pos_ < text_.size() && text_[pos_] == 't';
  pos_ = std::min(text_.size(), pos_ + (value ? 4 : 5));
  return value;
}

void Cursor::skipNull() {
  skipSpace();
  pos_ = std::min(text_.size(), pos_ + 4);
}

std::string_view Cursor::readNumber() {
  skipSpace();
  const std::size_t begin = pos_;
  while (pos_ < text_.size() &&
         std::string_view("0123456789+-.eE").find(text_[pos_]) != std::string_view::npos)
    ++pos_;
  return text_.substr(begin, pos_ - begin);
}

void Cursor::readString(std::string& out) {
  out.clear();
  appendDecoded(out);
}

std::string_view Cursor::readKey(std::string& scratch) {
  skipSpace();
  // Keys are nearly always plain ASCII without escapes: hand out a view of the body then.
  for (std::size_t i = pos_ + 1; i < text_.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text_[i]);
    if (byte == '"') {
      const std::string_view key = text_.substr(pos_ + 1, i - pos_ - 1);
      pos_ = i + 1;
      return key;
    }
    if (byte == '\\' || byte >= 0x80)
      break;
  }
  scratch.clear();
  appendDecoded(scratch);
  return scratch;
}

void Cursor::appendDecoded(std::string& out) {
  skipSpace();
  ++pos_;  // the opening quote
  const std::size_t size = text_.size();
  while (pos_ < size) {
    // Copy plain text and valid UTF-8 in one run; stop at a quote, an escape or a bad byte.
    const std::size_t run = pos_;
    bool invalid = false;
    while (pos_ < size) {
      const auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte < 0x80) {
        if (byte == '"' || byte == '\\')
          break;
        ++pos_;
        continue;
      }
      const std::size_t length = validSequenceLength(text_, pos_);
      if (length == 0) {
        invalid = true;
        break;
      }
      pos_ += length;
    }
    out.append(text_.substr(run, pos_ - run));
    if (invalid) {
      // Each byte that does not start a valid sequence becomes one U+FFFD.
      out += kReplacement;
      ++pos_;
      continue;
    }
    if (pos_ >= size)
      return;
    if (text_[pos_] == '"') {
      ++pos_;
      return;
    }
    if (pos_ + 1 >= size)
      return;
    const char escape = text_[pos_ + 1];
    pos_ += 2;
    switch (escape) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        const auto hex4 = [&](std::size_t at) -> std::int32_t {
          if (at + 4 > size)
            return -1;
          std::int32_t code = 0;
          for (std::size_t k = at; k < at + 4; ++k) {
            const int digit = hexDigitValue(text_[k]);
            if (digit < 0)
              return -1;
            code = code * 16 + digit;
          }
          return code;
        };
        std::int32_t code = hex4(pos_);
        if (code < 0)
          return;
        pos_ += 4;
        if (code >= 0xD800 && code < 0xE000) {
          // Only a high surrogate directly followed by an escaped low one forms a character.
          const bool pair =
              code < 0xDC00 && pos_ + 1 < size && text_[pos_] == '\\' && text_[pos_ + 1] == 'u';
          const std::int32_t low = pair ? hex4(pos_ + 2) : -1;
          if (low >= 0xDC00 && low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            pos_ += 6;
          } else {
            code = 0xFFFD;
          }
        }
        appendUtf8(out, code);
        break;
      }
      default:  // " \ /
        out += escape;
    }
  }
}

void Cursor::skipValue() {
  std::size_t depth = 0;
  do {
    skipSpace();
    if (pos_ >= text_.size())
      return;
    switch (text_[pos_]) {
      case '{':
      case '[':
        ++depth;
        ++pos_;
        break;
      case '}':
      case ']':
        if (depth == 0)
          return;
        --depth;
        ++pos_;
        break;
      case ',':
      case ':':
        ++pos_;
        break;
      case '"':
        ++pos_;
        while (pos_ < text_.size() && text_[pos_] != '"')
          pos_ += text_[pos_] == '\\' ? 2 : 1;
        pos_ = std::min(text_.size(), pos_ + 1);
        break;
      default:  // a number or a literal
        while (pos_ < text_.size() && !isSpace(text_[pos_]) &&
               std::string_view(",:]}").find(text_[pos_]) == std::string_view::npos)
          ++pos_;
    }
  } while (depth > 0);
}

void DecodeState::unknownField(std::string_view key) {
  if (!first && !skipUnknown)
    first = Error::New("json: unknown field " + quoteKey(key));
}

void DecodeState::typeMismatch(std::string_view value, std::string_view type) {
  if (first)
    return;
  std::string text = "json: cannot unmarshal ";
  text += value;
  text += " into field ";
  text += record;
  for (const std::string_view key : path) {
    text += '.';
    text += key;
  }
  text += " of type ";
  text += type;
  first = Error::New(std::move(text));
}

void DecodeState::typeMismatch(Kind found, std::string_view type) {
  typeMismatch(kindName(found), type);
}

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::object:
      return "object";
    case Kind::array:
      return "array";
    case Kind::string:
      return "string";
    case Kind::number:
      return "number";
    case Kind::boolean:
      return "bool";
    case Kind::null:
      break;
  }
  return "null";
}

std::string foldName(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      folded += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      ++i;
      continue;
    }
    std::int32_t code = 0;
    const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(name.data() + i),
                                         static_cast<utf8proc_ssize_t>(name.size() - i), &code);
    if (length <= 0) {
      folded += c;
      ++i;
      continue;
    }
    // Upper case of the lower case joins each case pair (and K with the Kelvin sign); the
    // dotted and dotless i of Turkish have no simple case folding and stay as they are.
    if (code != 0x130 && code != 0x131)
      code = utf8proc_toupper(utf8proc_tolower(code));
    appendUtf8(folded, code);
    i += static_cast<std::size_t>(length);
  }
  return folded;
}

bool parseInteger(std::string_view text, std::int64_t& out) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

bool parseInteger(std::string_view text, std::uint64_t& out) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

bool parseFloat(std::string_view text, double& out) {
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ptr != text.data() + text.size())
    return false;
  if (result.ec == std::errc::result_out_of_range) {
    // Too small a magnitude reads as zero or a subnormal number; only overflow is refused.
    const std::string copy(text);
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value))
      return false;
  } else if (result.ec != std::errc{}) {
    return false;
  }
  out = value;
  return true;
}

bool parseFloat(std::string_view text, float& out) {
  double value = 0;
  if (!parseFloat(text, value) || std::fabs(value) > std::numeric_limits<float>::max())
    return false;
  out = static_cast<float>(value);
  return true;
}

}  // namespace quorvia::util::json_detail
