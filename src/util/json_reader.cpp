#include "util/json_reader.hpp"
#include "util/echo.hpp"
#include "util/escaped_text.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

#include <utf8proc.h>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// The key in double quotes with the escapes of "%q" quoting, so unusual keys stay readable; a
// long key is cut to the bound of repeated client text.
std::string quoteKey(std::string_view key) {
  std::string text = "\"";
  appendEscaped(text, echoed(key));
  text += '"';
  return text;
}

// Boost.JSON's parser handler that lists the tokens of the value it reads.
class TokenWriter {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::uint32_t>::max();

  using ErrorCode = boost::json::error_code;
  using View = boost::json::string_view;

  TokenWriter(std::string_view text, Tokens& tokens) : text_(text), tokens_(tokens) {}

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_object_begin(ErrorCode&) { return open(Kind::object); }
  bool on_object_end(std::size_t, ErrorCode&) { return close(); }
  bool on_array_begin(ErrorCode&) { return open(Kind::array); }
  bool on_array_end(std::size_t, ErrorCode&) { return close(); }
  bool on_key_part(View part, std::size_t, ErrorCode&) { return addPart(part); }
  bool on_key(View last, std::size_t, ErrorCode&) { return addText(Kind::key, last); }
  bool on_string_part(View part, std::size_t, ErrorCode&) { return addPart(part); }
  bool on_string(View last, std::size_t, ErrorCode&) { return addText(Kind::string, last); }
  bool on_number_part(View part, ErrorCode&) { return addPart(part); }
  bool on_int64(std::int64_t, View last, ErrorCode&) { return addText(Kind::number, last); }
  bool on_uint64(std::uint64_t, View last, ErrorCode&) { return addText(Kind::number, last); }
  bool on_double(double, View last, ErrorCode&) { return addText(Kind::number, last); }
  bool on_bool(bool value, ErrorCode&) {
    tokens_.push({Kind::boolean, value, 0, 0});
    return true;
  }
  bool on_null(ErrorCode&) {
    tokens_.push({Kind::null, false, 0, 0});
    return true;
  }
  bool on_comment_part(View, ErrorCode&) { return true; }
  bool on_comment(View, ErrorCode&) { return true; }

 private:
  // The unclosed containers form a stack through their tokens: until it closes, an object's or
  // array's begin holds the index of the container around it.
  bool open(Kind kind) {
    tokens_.push({kind, false, innermost_, 0});
    innermost_ = static_cast<std::uint32_t>(tokens_.size() - 1);
    return true;
  }

  bool close() {
    Token& opened = tokens_[innermost_];
    innermost_ = opened.begin;
    opened.begin = static_cast<std::uint32_t>(tokens_.size() + 1);
    tokens_.push({Kind::end, false, 0, 0});
    return true;
  }

  // A piece of a text that goes on: it is collected in the token buffer.
  bool addPart(View part) {
    if (!inParts_) {
      partsBegin_ = tokens_.buffer.size();
      inParts_ = true;
    }
    tokens_.buffer.append(part.data(), part.size());
    return true;
  }

  // Text that lies in the body as it stands is pointed at; decoded escapes are copied.
  bool addText(Kind kind, View last) {
    const std::less_equal<const char*> notAfter;
    if (!inParts_ && notAfter(text_.data(), last.data()) &&
        notAfter(last.data() + last.size(), text_.data() + text_.size())) {
      tokens_.push({kind, false, static_cast<std::uint32_t>(last.data() - text_.data()),
                    static_cast<std::uint32_t>(last.size())});
      return true;
    }
    addPart(last);
    inParts_ = false;
    tokens_.push({kind, true, static_cast<std::uint32_t>(partsBegin_),
                  static_cast<std::uint32_t>(tokens_.buffer.size() - partsBegin_)});
    return true;
  }

  std::string_view text_;
  Tokens& tokens_;
  std::uint32_t innermost_ = 0;
  std::size_t partsBegin_ = 0;
  bool inParts_ = false;
};

struct ParseResult {
  boost::json::error_code error;
  std::size_t used = 0;  // where the parser stopped: after the value and white space, or at a fault
  bool done = false;     // a whole value was read
};

// A body cut off at the read limit might go on: the parser is told so, and then takes a value
// that reaches the end of the text as unfinished (1 followed by 23) instead of refusing it.
ParseResult parse(std::string_view text, bool mayGoOn, Tokens& tokens) {
  tokens.clear();
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // replaced by U+FFFD when the text is read
  boost::json::basic_parser<TokenWriter> parser(options, text, tokens);
  ParseResult result;
  result.used = parser.write_some(mayGoOn, text.data(), text.size(), result.error);
  result.done = parser.done();
  return result;
}

bool isSurrogateEscape(std::string_view text, std::size_t at, bool high) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
    return false;
  int code = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int digit = hexDigitValue(text[k]);
    if (digit < 0)
      return false;
    code = code * 16 + digit;
  }
  return high ? code >= 0xD800 && code < 0xDC00 : code >= 0xDC00 && code < 0xE000;
}

// Boost.JSON refuses two things that the JSON grammar allows: an escaped surrogate without its
// partner, which this reader takes as U+FFFD, and an exponent beyond the int range, which a
// number member then refuses by its own rules. Rewrites text, keeping its length and so every
// position, with \uFFFD for the first and zeros for the digits of the second, so that a second
// parse accepts them; numbers are then read from the original text. True when anything changed.
bool rewriteWhatBoostRefuses(std::string& text) {
  constexpr std::size_t kLongExponent = 9;  // shorter exponents always fit
  bool changed = false;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\') {
        if (isSurrogateEscape(text, i, true) && isSurrogateEscape(text, i + 6, false)) {
          i += 11;
        } else if (isSurrogateEscape(text, i, true) || isSurrogateEscape(text, i, false)) {
          text.replace(i + 2, 4, "FFFD");
          changed = true;
          i += 5;
        } else {
          ++i;  // the escaped character
        }
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if ((c == 'e' || c == 'E') && i > 0 && isDigit(text[i - 1])) {
      std::size_t digits = i + 1;
      if (digits < text.size() && (text[digits] == '+' || text[digits] == '-'))
        ++digits;
      std::size_t after = digits;
      while (after < text.size() && isDigit(text[after]))
        ++after;
      if (after - digits >= kLongExponent) {
        std::fill(text.begin() + static_cast<std::ptrdiff_t>(digits),
                  text.begin() + static_cast<std::ptrdiff_t>(after), '0');
        changed = true;
      }
      i = after - 1;
    }
  }
  return changed;
}

Error literalMismatch(std::string_view text, std::size_t at) {
  const std::string_view word = text[at] == 't' ? "true" : text[at] == 'f' ? "false" : "null";
  std::size_t k = 1;
  while (k < word.size() && at + k < text.size() && text[at + k] == word[k])
    ++k;
  if (at + k >= text.size() || k == word.size())
    return invalidCharacter(text[at], "looking for beginning of value");
  std::string context = "in literal ";
  context += word;
  context += " (expecting ";
  context += quoteChar(word[k]);
  context += ')';
  return invalidCharacter(text[at + k], context);
}

// Boost.JSON gives most syntax errors one code; the message says where in the grammar the
// offending byte at pos stands. That is read from the text before it, which the parser has
// accepted, so this walk checks nothing.
Error syntaxError(std::string_view text, std::size_t pos) {
  enum class Expect { value, key, colon, commaOrEnd };
  Expect expect = Expect::value;
  std::string open;  // the unclosed containers, '{' or '['
  std::size_t i = 0;
  while (i < pos) {
    const char c = text[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      open.pop_back();
      expect = Expect::commaOrEnd;
      ++i;
    } else if (expect == Expect::colon) {
      expect = Expect::value;
      ++i;
    } else if (expect == Expect::commaOrEnd) {
      expect = open.back() == '{' ? Expect::key : Expect::value;
      ++i;
    } else if (c == '{' || c == '[') {
      open += c;
      expect = c == '{' ? Expect::key : Expect::value;
      ++i;
    } else if (c == '"') {
      for (++i; i < pos && text[i] != '"'; ++i) {
        if (text[i] != '\\')
          continue;
        if (i + 1 >= pos)
          return invalidCharacter(text[pos], "in string escape code");
        if (text[i + 1] == 'u' && i + 6 > pos)
          return invalidCharacter(text[pos], "in \\u hexadecimal character escape");
        i += text[i + 1] == 'u' ? 5 : 1;
      }
      if (i >= pos)
        return invalidCharacter(text[pos], "in string literal");
      ++i;
      expect = expect == Expect::key ? Expect::colon : Expect::commaOrEnd;
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      // Boost.JSON reports a literal's bad byte either at its first letter or where it is.
      const std::size_t begin = i;
      while (i < pos && std::isalpha(static_cast<unsigned char>(text[i])))
        ++i;
      if (i == pos && pos - begin < (c == 'f' ? 5U : 4U))
        return literalMismatch(text, begin);
      expect = Expect::commaOrEnd;
    } else {
      // A number, which may be unfinished at pos.
      const std::size_t begin = i;
      while (i < pos && std::string_view("0123456789+-.eE").find(text[i]) != std::string_view::npos)
        ++i;
      if (i == pos) {
        const char last = text[pos - 1];
        if (last == '-' && pos - 1 == begin)
          return invalidCharacter(text[pos], "in numeric literal");
        if (last == '.')
          return invalidCharacter(text[pos], "after decimal point in numeric literal");
        if (last == 'e' || last == 'E' || last == '+' || last == '-')
          return invalidCharacter(text[pos], "in exponent of numeric literal");
      }
      expect = Expect::commaOrEnd;
    }
  }
  const char c = text[pos];
  switch (expect) {
    case Expect::value:
      if (c == 't' || c == 'f' || c == 'n')
        return literalMismatch(text, pos);
      return invalidCharacter(c, "looking for beginning of value");
    case Expect::key:
      return invalidCharacter(c, "looking for beginning of object key string");
    case Expect::colon:
      return invalidCharacter(c, "after object key");
    case Expect::commaOrEnd:
      break;
  }
  if (open.empty())
    return invalidCharacter(c, "after top-level value");
  return invalidCharacter(
      c, open.back() == '{' ? "after object key:value pair" : "after array element");
}

// Boost.JSON may report a bad digit of a \u escape some bytes away from it: this finds the
// first byte that is no hex digit in a \u escape of a string, or gives pos.
std::size_t badHexDigit(std::string_view text, std::size_t pos) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      inString = !inString;
    } else if (inString && text[i] == '\\') {
      if (i + 1 < text.size() && text[i + 1] == 'u') {
        for (std::size_t digit = i + 2; digit < std::min(i + 6, text.size()); ++digit) {
          if (hexDigitValue(text[digit]) < 0)
            return digit;
        }
        i += 4;
      }
      ++i;
    }
  }
  return pos;
}

bool isValidUtf8(std::string_view text) {
  // Most text is ASCII: look at eight bytes at a time for a byte with its high bit set.
  std::size_t ascii = 0;
  for (std::uint64_t word = 0; ascii + 8 <= text.size(); ascii += 8) {
    std::memcpy(&word, text.data() + ascii, 8);
    if ((word & 0x8080808080808080U) != 0)
      break;
  }
  for (std::size_t i = ascii; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = validSequenceLength(text, i);
    if (length == 0)
      return false;
    i += length;
  }
  return true;
}

// Each byte that does not start a valid sequence becomes one U+FFFD.
void appendValidUtf8(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = validSequenceLength(text, i);
    if (length != 0) {
      i += length;
      continue;
    }
    out.append(text.substr(run, i - run));
    out += kReplacement;
    run = ++i;
  }
  out.append(text.substr(run));
}

Error tooLarge() {
  return Error::New("http: request body too large");
}

}  // namespace

Error tokenize(std::string_view body, BodyEnd end, JsonSource source, Tokens& tokens) {
  const bool truncated = end == BodyEnd::truncated;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return truncated ? tooLarge() : Error::New("EOF");
  if (body.size() > std::numeric_limits<std::uint32_t>::max())
    return tooLarge();
  std::string_view text = body;
  ParseResult result = parse(text, truncated, tokens);
  std::string rewritten;
  if (result.error && result.error != boost::json::error::incomplete &&
      result.error != boost::json::error::too_deep) {
    rewritten.assign(body);
    if (rewriteWhatBoostRefuses(rewritten)) {
      text = rewritten;
      result = parse(text, truncated, tokens);
    }
  }
  if (result.error == boost::json::error::expected_hex_digit)
    result.used = badHexDigit(text, result.used);
  if (result.error == boost::json::error::too_deep)
    return invalidCharacter(text[result.used], "exceeded max depth");
  if (result.error && result.used < text.size())
    return syntaxError(text, result.used);
  if (result.error || !result.done)
    return truncated ? tooLarge() : Error::New("unexpected EOF");
  if (source == JsonSource::storedCopy && result.used < body.size())
    return invalidCharacter(body[result.used], "after top-level value");
  return {};
}

void Tokens::grow() {
  std::vector<Token> bigger(capacity_ * 2);
  std::copy(data_, data_ + size_, bigger.begin());
  more_ = std::move(bigger);
  data_ = more_.data();
  capacity_ *= 2;
}

bool Cursor::leave() {
  if (tokens_[pos_].kind != Kind::end)
    return false;
  ++pos_;
  return true;
}

void Cursor::readString(std::string& out) {
  const std::string_view raw = text(tokens_[pos_++]);
  out.clear();
  if (isValidUtf8(raw)) {
    out.append(raw);
  } else {
    appendValidUtf8(out, raw);
  }
}

std::string_view Cursor::readKey(std::string& scratch) {
  const std::string_view raw = text(tokens_[pos_++]);
  if (isValidUtf8(raw))
    return raw;
  scratch.clear();
  appendValidUtf8(scratch, raw);
  return scratch;
}

void Cursor::skipValue() {
  const Token& token = tokens_[pos_];
  pos_ = token.kind == Kind::object || token.kind == Kind::array ? token.begin : pos_ + 1;
}

std::string_view Cursor::text(const Token& token) const {
  const std::string_view from = token.value ? std::string_view(tokens_.buffer) : body_;
  return from.substr(token.begin, token.size);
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
    case Kind::key:
    case Kind::end:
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
