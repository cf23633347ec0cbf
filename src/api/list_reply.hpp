#pragma once

// The streamed listing reply of api::respondList; included by the handlers that list.

#include <string>
#include <vector>

#include "api/api.hpp"
#include "api/loggable_target.hpp"
#include "http/streamed_body.hpp"
#include "util/json_writer.hpp"

namespace quorvia::api {

template <class T>
boost::asio::awaitable<void> api::respondList(http::Response& w, const http::Request& r,
                                              unsigned status, store::Pages<T>& pages,
                                              std::string_view before,
                                              std::string_view after) const {
  http::StreamedBody body(w, status, "application/json");
  std::string& out = body.out();
  out += before;
  std::vector<T> page;
  bool first = true;
  util::Error err;
  for (;;) {
    err = co_await pages.next(page);
    if (err || page.empty())
      break;
    for (const T& record : page) {
      if (!first)
        out += ',';
      first = false;
      util::appendJson(out, record);
      if (body.full()) {
        err = co_await body.flush();
        if (err)
          break;
      }
    }
    if (err)
      break;
  }
  // The connection goes back to the pool before the last bytes go out, and as well when the
  // reader is gone.
  co_await pages.close();
  if (!err) {
    out += after;
    err = co_await body.finish();
  }
  if (!err)
    co_return;
  if (!body.sent()) {
    body.discard();
    co_return internalServerError(w, r, err);
  }
  std::string scratch;
  logger.error("reply cut short", {{"method", r.method()},
                                   {"path", std::string(loggableTarget(r.path(), scratch))},
                                   {"error", err.text()}});
}

}  // namespace quorvia::api
