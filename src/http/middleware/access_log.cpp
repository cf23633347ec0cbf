/*
 * Writes one line per finished request, as a plain layer around the rest of the chain. The layer's
 * before() notes the start time in the request's mark; its after() gathers views of the request
 * and reply into an entry, formats it behind a cached time prefix and hands the line to the
 * configured output. The layer object is shared by requests and const, so what belongs to one
 * request stays in its mark, and the reused text buffers are per thread.
 */
#include "http/middleware/access_log.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <memory>

#include "log/plain.hpp"
#include "log/standard_streams.hpp"
#include "util/duration.hpp"
#include "util/echo.hpp"
#include "util/escaped_text.hpp"

namespace quorvia::http::middleware {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kBoldMagenta = "\x1b[35;1m";
constexpr std::string_view kBoldBlue = "\x1b[34;1m";
constexpr std::string_view kBoldGreen = "\x1b[32;1m";
constexpr std::string_view kBoldCyan = "\x1b[36;1m";
constexpr std::string_view kBoldYellow = "\x1b[33;1m";
constexpr std::string_view kBoldRed = "\x1b[31;1m";

constexpr auto kQuick = std::chrono::milliseconds(500);
constexpr auto kSlow = std::chrono::seconds(5);

// The tests run upwards, so each needs only its upper bound: 304 fails the first two and gets bold
// cyan. Anything from 500 up is red.
std::string_view statusColour(unsigned status) {
  if (status < 200)
    return kBoldBlue;
  if (status < 300)
    return kBoldGreen;
  if (status < 400)
    return kBoldCyan;
  if (status < 500)
    return kBoldYellow;
  return kBoldRed;
}

// Both limits count as yellow: exactly 500 ms is no longer green, and exactly 5 s is not yet red.
std::string_view elapsedColour(std::chrono::nanoseconds elapsed) {
  if (elapsed < kQuick)
    return kGreen;
  if (elapsed <= kSlow)
    return kYellow;
  return kRed;
}

// Appends the parts of a line to one text, with or without their colours.
class LineBuilder {
 public:
  LineBuilder(std::string& line, Colour colour) : line_(line), colour_(colour == Colour::ansi) {}
  void plain(std::string_view text) { line_ += text; }
  // Text taken from the request: escaped, so that it can neither end the quoted part nor start
  // a line of its own nor hide what follows, and cut to the bound of repeated client text.
  void fromRequest(std::string_view text) {
    // The text is cut before it is escaped, so the cut can't split an escape sequence written
    // here.
    util::appendEscaped(line_, util::echoHead(text));
    line_ += util::echoTail(text);
  }
  // The reset in close() ends every style at once, so coloured parts can't be nested: each open()
  // is closed before the next one.
  void open(std::string_view colour) {
    if (colour_)
      line_ += colour;
  }
  void close() {
    if (colour_)
      line_ += kReset;
  }
  template <class... Texts>
  void coloured(std::string_view colour, const Texts&... texts) {
    open(colour);
    (line_ += ... += texts);
    close();
  }

 private:
  std::string& line_;
  bool colour_;
};

// The decimal digits of value, at least minDigits of them.
std::string_view decimal(std::uint64_t value, std::size_t minDigits, std::array<char, 24>& buffer) {
  // Digits start minDigits into the buffer, which leaves room for zeros in front. For value 7 and
  // minDigits 3, '7' lands at index 3 and the loop puts zeros at 2 and 1, giving "007". A 64-bit
  // value has at most 20 digits, so minDigits up to 4 fits the 24 bytes. The result points into
  // buffer and lasts only as long as it.
  char* const begin = buffer.data() + minDigits;
  const auto end = std::to_chars(begin, buffer.data() + buffer.size(), value).ptr;
  char* first = begin;
  while (static_cast<std::size_t>(end - first) < minDigits)
    *--first = '0';
  return {first, static_cast<std::size_t>(end - first)};
}

// The local date and time prefix of the lines, formatted once per second and thread: the
// conversion to local time takes a process-wide lock in the C library.
const std::string& timestampPrefix(std::chrono::system_clock::time_point time) {
  thread_local std::time_t second = 0;
  thread_local std::string text;
  const std::time_t now = std::chrono::system_clock::to_time_t(time);
  // The empty text marks a thread's first call, when second holds no real time yet. The reference
  // returned is to the thread's own text, which a later call may rewrite.
  if (text.empty() || now != second) {
    text = log::localTimestamp(time);
    second = now;
  }
  return text;
}

std::string_view protocolText(unsigned version) {
  switch (version) {
    case 10:
      return "HTTP/1.0";
    case 11:
      return "HTTP/1.1";
    default:
      return "HTTP/?";
  }
}

}  // namespace

void appendAccessLogLine(std::string& out, const AccessLogEntry& entry, Colour colour) {
  LineBuilder line(out, colour);
  std::array<char, 24> status{};
  std::array<char, 24> bytes{};
  if (!entry.requestId.empty()) {
    line.open(kYellow);
    line.plain("[");
    line.fromRequest(entry.requestId);
    line.plain("] ");
    line.close();
  }
  // The quote gets its own colour pair because the method after it switches to magenta; cyan is
  // opened again for the URL and the closing quote.
  line.coloured(kCyan, "\"");
  line.open(kBoldMagenta);
  line.fromRequest(entry.method);
  line.plain(" ");
  line.close();
  line.open(kCyan);
  line.plain("http://");
  line.fromRequest(entry.host);
  line.fromRequest(entry.requestURI);
  line.plain(" ");
  line.fromRequest(entry.protocol);
  line.plain("\" ");
  line.close();
  line.plain("from ");
  line.plain(entry.remoteAddr);
  line.plain(" - ");
  line.coloured(statusColour(entry.status), decimal(entry.status, 3, status));
  line.coloured(kBoldBlue, " ", decimal(entry.bytes, 1, bytes), "B");
  line.plain(" in ");
  line.coloured(elapsedColour(entry.elapsed), util::formatDuration(entry.elapsed));
}

std::string formatAccessLogLine(const AccessLogEntry& entry, Colour colour) {
  std::string line;
  appendAccessLogLine(line, entry, colour);
  return line;
}

namespace {

class AccessLogLayer final : public PlainLayer {
 public:
  explicit AccessLogLayer(AccessLogOptions options) : o_(std::move(options)) {}
  bool before(Request& /*r*/, Response& /*w*/, LayerMark& mark) const override {
    mark.time = o_.clock();
    return true;
  }
  bool hasAfter() const override { return true; }
  // Runs only when the rest returned normally. This layer doesn't override abandoned(), so a
  // request whose handler threw past it leaves no line.
  void after(Request& r, Response& w, const LayerMark& mark) const override {
    // Reused by every line of the thread, as the line itself below.
    thread_local std::string scratch;
    // The target may point into scratch, so scratch must stay unchanged until the line has been
    // built.
    const std::string_view target =
        o_.loggableTarget ? o_.loggableTarget(r.target(), scratch) : r.target();
    // The entry owns no text: its views are into the request, scratch and constants, and are used
    // up before after() returns. The elapsed time is taken here, so formatting and output don't
    // count.
    const AccessLogEntry entry{
        .requestId = r.requestId,
        .method = r.method(),
        .host = r.header("Host"),
        .requestURI = target,
        .protocol = protocolText(r.message.version()),
        .remoteAddr = r.remoteAddr,
        .status = w.status(),
        .bytes = w.bodyBytes(),
        .elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(o_.clock() - mark.time),
    };
    // One text per thread, reused for every line: no allocation once it has grown.
    thread_local std::string line;
    line.clear();
    // The wall clock is read now, so the prefix tells when the reply was ready, not when the
    // request began.
    line += timestampPrefix(o_.wallClock());
    line += ' ';
    appendAccessLogLine(line, entry, *o_.colour);
    line += '\n';
    // The view is of this thread's buffer, which its next request overwrites; an output that keeps
    // the line must copy it.
    o_.output(line);
  }

 private:
  AccessLogOptions o_;
};

}  // namespace

// Defaults are filled in once, so the layer can call output and both clocks and read the colour
// unchecked. Only loggableTarget may stay empty, and after() tests for that. The terminal check
// also happens just once, and looks at standard output even when another output is given.
Step AccessLog(AccessLogOptions options) {
  if (!options.output)
    options.output = [](std::string_view line) { log::standardOutput().write(line); };
  if (!options.wallClock)
    options.wallClock = [] { return std::chrono::system_clock::now(); };
  if (!options.clock)
    options.clock = [] { return util::Clock::now(); };
  if (!options.colour)
    options.colour = ::isatty(STDOUT_FILENO) == 1 ? Colour::ansi : Colour::none;
  return Step(std::make_shared<AccessLogLayer>(std::move(options)));
}

// Waits for standard output's writer alone, whatever output the options named.
void flushAccessLog() {
  log::standardOutput().flush();
}

std::uint64_t droppedAccessLogLines() {
  return log::standardOutput().droppedLines();
}

}  // namespace quorvia::http::middleware
