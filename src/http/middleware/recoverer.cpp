#include "http/middleware/recoverer.hpp"

#include <cxxabi.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "log/plain.hpp"

namespace quorvia::http::middleware {
namespace {

// Frames above the handler that are of no interest: the stack trace's own.
constexpr std::size_t kSkippedFrames = 1;
constexpr std::size_t kMaxFrames = 64;

// The report of the exception being handled; called inside a catch block.
std::string describeCurrentFault() {
  std::string text = "panic: ";
  const std::type_info* type = abi::__cxa_current_exception_type();
  text += type ? boost::core::demangle(type->name()) : std::string("unknown fault");
  try {
    throw;
  } catch (const std::exception& fault) {
    text += ": ";
    text += fault.what();
  } catch (...) {
  }
  text += '\n';
  text += boost::stacktrace::to_string(boost::stacktrace::stacktrace(kSkippedFrames, kMaxFrames));
  return text;
}

}  // namespace

Middleware Recoverer(std::function<void(std::string_view report)> report) {
  if (!report)
    report = [](std::string_view text) { log::writePlainLine(text); };
  auto shared = std::make_shared<const decltype(report)>(std::move(report));
  return [shared](Handler next) -> Handler {
    return
        [shared, next = std::move(next)](Request& r, Response& w) -> boost::asio::awaitable<void> {
          std::string fault;
          try {
            co_await next(r, w);
          } catch (...) {
            fault = describeCurrentFault();
          }
          if (fault.empty())
            co_return;
          (*shared)(fault);
          if (r.header("Connection") == "Upgrade")
            co_return;
          // The reply is still in memory, so even one the handler began becomes an empty 500; the
          // headers set so far (those of the CORS layer, for one) stay.
          w.writeHeader(500);
          w.message().result(500);
          w.message().body().clear();
        };
  };
}

}  // namespace quorvia::http::middleware
