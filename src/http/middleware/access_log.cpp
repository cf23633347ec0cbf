#include "http/middleware/access_log.hpp"

#include <unistd.h>

#include <memory>

#include "http/middleware/buffered_output.hpp"
#include "log/plain.hpp"
#include "util/duration.hpp"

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

std::string_view elapsedColour(std::chrono::nanoseconds elapsed) {
  if (elapsed < kQuick)
    return kGreen;
  if (elapsed <= kSlow)
    return kYellow;
  return kRed;
}

class LineBuilder {
 public:
  explicit LineBuilder(Colour colour) : colour_(colour == Colour::ansi) {}
  void plain(std::string_view text) { line_ += text; }
  template <class... Texts>
  void coloured(std::string_view colour, const Texts&... texts) {
    if (colour_)
      line_ += colour;
    (line_ += ... += texts);
    if (colour_)
      line_ += kReset;
  }
  std::string take() { return std::move(line_); }

 private:
  bool colour_;
  std::string line_;
};

std::string threeDigits(unsigned status) {
  std::string text = std::to_string(status);
  if (text.size() < 3)
    text.insert(0, 3 - text.size(), '0');
  return text;
}

BufferedOutput& standardOutput() {
  static BufferedOutput output(STDOUT_FILENO);
  return output;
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

std::string formatAccessLogLine(const AccessLogEntry& entry, Colour colour) {
  LineBuilder line(colour);
  if (!entry.requestId.empty())
    line.coloured(kYellow, "[", entry.requestId, "] ");
  line.coloured(kCyan, "\"");
  line.coloured(kBoldMagenta, entry.method, " ");
  line.coloured(kCyan, "http://", entry.host, entry.requestURI, " ", entry.protocol, "\" ");
  line.plain("from ");
  line.plain(entry.remoteAddr);
  line.plain(" - ");
  line.coloured(statusColour(entry.status), threeDigits(entry.status));
  line.coloured(kBoldBlue, " ", std::to_string(entry.bytes), "B");
  line.plain(" in ");
  line.coloured(elapsedColour(entry.elapsed), util::formatDuration(entry.elapsed));
  return line.take();
}

Middleware AccessLog(AccessLogOptions options) {
  if (!options.output)
    options.output = [](std::string_view line) { standardOutput().write(line); };
  if (!options.wallClock)
    options.wallClock = [] { return std::chrono::system_clock::now(); };
  if (!options.clock)
    options.clock = [] { return util::Clock::now(); };
  if (!options.colour)
    options.colour = ::isatty(STDOUT_FILENO) == 1 ? Colour::ansi : Colour::none;
  auto shared = std::make_shared<const AccessLogOptions>(std::move(options));
  return [shared](Handler next) -> Handler {
    return
        [shared, next = std::move(next)](Request& r, Response& w) -> boost::asio::awaitable<void> {
          const AccessLogOptions& o = *shared;
          const auto start = o.clock();
          co_await next(r, w);
          const AccessLogEntry entry{
              .requestId = r.requestId,
              .method = r.method(),
              .host = r.header("Host"),
              .requestURI = r.target(),
              .protocol = protocolText(r.message.version()),
              .remoteAddr = r.remoteAddr,
              .status = w.status(),
              .bytes = w.bodyBytes(),
              .elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(o.clock() - start),
          };
          std::string line = log::localTimestamp(o.wallClock());
          line += ' ';
          line += formatAccessLogLine(entry, *o.colour);
          line += '\n';
          o.output(line);
        };
  };
}

void flushAccessLog() {
  standardOutput().flush();
}

}  // namespace quorvia::http::middleware
