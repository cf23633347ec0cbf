/*
 * Turns the text values of a libpq result into typed C++ values. Row::scan and Row::scanFrom check
 * the number or range of columns, then call one read overload per target, chosen by the target's
 * type, until one returns an error. Each read tests for NULL first, because libpq gives a NULL's
 * value as an empty string. Failures pass through failure(), which adds the column's index and
 * name. Targets filled before a failing column keep their new values.
 */
#include "db/rows.hpp"

#include <charconv>

#include "db/text_array.hpp"
#include "db/time_text.hpp"
#include "util/hex.hpp"

namespace quorvia::db {

// PQfname gives null for a column out of range; that and a missing result both become an empty
// name, so error messages can use it unchecked.
std::string_view Rows::columnName(int column) const {
  const char* name = result_ ? PQfname(result_.get(), column) : nullptr;
  return name ? name : "";
}

// PQcmdTuples gives the count as text, empty for commands without one: the tag "INSERT 0 3" yields
// "3" and so 3, while "COMMIT" yields nullopt.
std::optional<std::int64_t> Rows::affected() const {
  if (!result_)
    return std::nullopt;
  const std::string_view text = PQcmdTuples(result_.get());
  std::int64_t count = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || status != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  return count;
}

util::Error Row::countMismatch(int targets) const {
  return util::Error::New("expected " + std::to_string(rows_.columns()) +
                          " destinations in scan, not " + std::to_string(targets));
}

// past is exclusive, hence the - 1: two targets from column 3 of a 4-column row make past 5,
// reported as columns 3 to 4.
util::Error Row::runOutside(int first, int past) const {
  return util::Error::New("scan of columns " + std::to_string(first) + " to " +
                          std::to_string(past - 1) + " of a row of " +
                          std::to_string(rows_.columns()));
}

util::Error Row::failure(int column, std::string_view problem) const {
  return util::Error::New("scan of column " + std::to_string(column) + " (\"" +
                          std::string(rows_.columnName(column)) + "\"): " + std::string(problem));
}

// The whole text must be consumed: "12x" fails, though out then already holds 12, so out counts
// only when no error comes back.
util::Error Row::read(int column, std::int64_t& out) const {
  if (rows_.isNull(index_, column))
    return failure(column, "NULL is not an integer");
  const std::string_view text = rows_.value(index_, column);
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (text.empty() || status != std::errc{} || end != text.data() + text.size())
    return failure(column, "\"" + std::string(text) + "\" is not a 64-bit integer");
  return {};
}

util::Error Row::read(int column, std::string& out) const {
  if (rows_.isNull(index_, column))
    return failure(column, "NULL is not a text");
  // Copied, since the view points into the PGresult, which is freed with its Rows.
  out.assign(rows_.value(index_, column));
  return {};
}

util::Error Row::read(int column, bool& out) const {
  if (rows_.isNull(index_, column))
    return failure(column, "NULL is not a boolean");
  const std::string_view text = rows_.value(index_, column);
  if (text == "t") {
    out = true;
  } else if (text == "f") {
    out = false;
  } else {
    return failure(column, "\"" + std::string(text) + "\" is not a boolean");
  }
  return {};
}

util::Error Row::read(int column, AsTime target) const {
  if (rows_.isNull(index_, column))
    return failure(column, "NULL is not a time");
  target.out = rfc3339FromPostgres(rows_.value(index_, column));
  return {};
}

namespace {

// The hex form of bytea (\x and pairs of hex digits, the server's default output) straight into
// out; false for anything else, which libpq then reads.
bool decodeHexBytea(std::string_view text, std::string& out) {
  // A bare \x passes and gives an empty byte string.
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0)
    return false;
  const std::string_view digits = text.substr(2);
  out.resize(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = util::hexDigitValue(digits[i]);
    const int low = util::hexDigitValue(digits[i + 1]);
    if (high < 0 || low < 0)
      return false;
    // For "\x4a", high is 4 and low is 10, giving the byte 74.
    out[i / 2] = static_cast<char>(high << 4 | low);
  }
  return true;
}

}  // namespace

util::Error Row::read(int column, AsBytes target) const {
  if (rows_.isNull(index_, column))
    return failure(column, "NULL is not a byte string");
  const std::string_view text = rows_.value(index_, column);
  // A false return may leave out resized and partly written; the assign after libpq's decoding
  // replaces it all.
  if (decodeHexBytea(text, target.out))
    return {};
  // The older escape form, or hex with blanks in it; libpq reads both. Its values end in a NUL.
  std::size_t length = 0;
  unsigned char* raw =
      PQunescapeBytea(reinterpret_cast<const unsigned char*>(text.data()), &length);
  if (!raw)
    return failure(column, "cannot decode bytea");
  target.out.assign(reinterpret_cast<const char*>(raw), length);
  PQfreemem(raw);
  return {};
}

// NULL is a valid value here, and the reset clears whatever the target held before.
util::Error Row::read(int column, AsTextArray target) const {
  if (rows_.isNull(index_, column)) {
    target.out.reset();
    return {};
  }
  auto values = decodeTextArray(rows_.value(index_, column));
  if (!values)
    return failure(column, values.error().text());
  target.out = std::move(values.value());
  return {};
}

}  // namespace quorvia::db
