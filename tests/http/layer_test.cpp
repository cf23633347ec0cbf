// Plain layers among middleware: the order of their calls, a layer that answers itself, and
// the rest failing or being dropped while it waits.

#include "http/layer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "support/handler_call.hpp"

namespace quorvia::http {
namespace {

using Events = std::vector<std::string>;

// Logs "name>" before and, when it has an after, "<name" after and "name!" when abandoned; answers
// 403 itself when the request has the header "X-Stop-<name>".
class LoggingLayer final : public PlainLayer {
 public:
  LoggingLayer(std::string name, bool withAfter, Events& events)
      : name_(std::move(name)), withAfter_(withAfter), events_(events) {}
  bool before(Request& r, Response& w, LayerMark& mark) const override {
    events_.push_back(name_ + ">");
    mark.time = util::Clock::time_point(std::chrono::seconds(name_[0]));
    if (r.hasHeader("X-Stop-" + name_)) {
      w.writeHeader(403);
      return false;
    }
    return true;
  }
  bool hasAfter() const override { return withAfter_; }
  void after(Request& /*r*/, Response& /*w*/, const LayerMark& mark) const override {
    // Each layer gets back the mark it left.
    EXPECT_EQ(mark.time, util::Clock::time_point(std::chrono::seconds(name_[0])));
    if (withAfter_)
      events_.push_back("<" + name_);
  }
  void abandoned(Request& /*r*/, const LayerMark& /*mark*/) const override {
    if (withAfter_)
      events_.push_back(name_ + "!");
  }

 private:
  std::string name_;
  bool withAfter_;
  Events& events_;
};

Step logging(std::string name, bool withAfter, Events& events) {
  return Step(std::make_shared<LoggingLayer>(std::move(name), withAfter, events));
}

// A coroutine middleware between the plain layers.
Middleware wrapping(Events& events) {
  return [&events](Handler next) -> Handler {
    return [&events, next](Request& r, Response& w) -> boost::asio::awaitable<void> {
      events.push_back("m>");
      co_await next(r, w);
      events.push_back("<m");
    };
  };
}

// "/ok" answers, "/throw" fails, "/wait" waits for an hour.
boost::asio::awaitable<void> endpoint(Request& r, Response& w) {
  if (r.path() == "/throw")
    throw std::runtime_error("broken");
  if (r.path() == "/wait") {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  w.write("ok");
}

// Outermost first: a run of three plain layers (a and c with an after), the middleware, a
// run of one plain layer with an after (d) and one without (e).
Handler buildChain(Events& events) {
  Router root;
  root.use(logging("a", true, events));
  root.use(logging("b", false, events));
  root.use(logging("c", true, events));
  root.use(wrapping(events));
  root.use(logging("d", true, events));
  root.use(logging("e", false, events));
  root.get("/ok", endpoint);
  root.get("/throw", endpoint);
  root.get("/wait", endpoint);
  return root.handler();
}

TEST(PlainLayers, RunInOrderAroundTheRestAndUnwindAsTheRestEnds) {
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;  // 0: the rest throws
    Events events;
  };
  const std::vector<Case> cases = {
      {"passes through",
       "/ok",
       {},
       200,
       {"a>", "b>", "c>", "m>", "d>", "e>", "<d", "<m", "<c", "<a"}},
      {"a layer without an after answers", "/ok", {{"X-Stop-b", "1"}}, 403, {"a>", "b>", "<a"}},
      {"a layer with an after answers", "/ok", {{"X-Stop-c", "1"}}, 403, {"a>", "b>", "c>", "<a"}},
      {"the last plain layer answers",
       "/ok",
       {{"X-Stop-e", "1"}},
       403,
       {"a>", "b>", "c>", "m>", "d>", "e>", "<d", "<m", "<c", "<a"}},
      {"the router answers 404",
       "/missing",
       {},
       404,
       {"a>", "b>", "c>", "m>", "d>", "e>", "<d", "<m", "<c", "<a"}},
      {"the handler throws",
       "/throw",
       {},
       0,
       {"a>", "b>", "c>", "m>", "d>", "e>", "d!", "c!", "a!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    const Handler chain = buildChain(events);
    Request r = testing::makeRequest("GET", c.target, c.headers);
    if (c.status == 0) {
      EXPECT_THROW(testing::callHandler(chain, r), std::runtime_error);
    } else {
      EXPECT_EQ(testing::callHandler(chain, r).status(), c.status);
    }
    EXPECT_EQ(events, c.events);
  }
}

// A request dropped while it waits (its coroutine destroyed at shutdown) is abandoned by every
// layer it passed, so that counts of requests in flight come down.
TEST(PlainLayers, ARequestDestroyedWhileItWaitsIsAbandoned) {
  Events events;
  const Handler chain = buildChain(events);
  Request r = testing::makeRequest("GET", "/wait");
  Response w;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, chain(r, w), boost::asio::detached);
    // Runs until the handler waits on its timer: nothing is left ready to run then.
    while (io.poll() > 0) {
    }
    EXPECT_EQ(events, (Events{"a>", "b>", "c>", "m>", "d>", "e>"}));
  }
  EXPECT_EQ(events, (Events{"a>", "b>", "c>", "m>", "d>", "e>", "d!", "c!", "a!"}));
}

}  // namespace
}  // namespace quorvia::http
