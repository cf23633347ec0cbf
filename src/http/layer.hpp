#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "http/handler.hpp"
#include "util/deadline.hpp"

namespace quorvia::http {

// What a plain layer keeps of one request from before() to after(): the time it began.
struct LayerMark {
  util::Clock::time_point time{};
};

// A layer that never waits: plain calls before and after the rest of the chain. The router runs
// neighbouring plain layers together, without a coroutine frame or a std::function of their own
// (one frame for the run of them when one has an after(), none otherwise); layers that wait, or
// that must catch what the rest throws, stay middleware.
class PlainLayer {
 public:
  PlainLayer() = default;
  PlainLayer(const PlainLayer&) = delete;
  PlainLayer& operator=(const PlainLayer&) = delete;
  virtual ~PlainLayer() = default;

  // Before the rest; false when the layer has answered the request itself, so that neither the
  // rest nor this layer's after() runs (the after() of outer layers still does).
  virtual bool before(Request& r, Response& w, LayerMark& mark) const = 0;
  // Whether after() and abandoned() do anything; a run of layers without them needs no frame.
  virtual bool hasAfter() const { return false; }
  // Once the rest has returned.
  virtual void after(Request& /*r*/, Response& /*w*/, const LayerMark& /*mark*/) const {}
  // Instead of after() when the rest ended otherwise: it threw, or its coroutine was destroyed
  // while it waited (at shutdown).
  virtual void abandoned(Request& /*r*/, const LayerMark& /*mark*/) const {}
};

// A plain layer as a router takes it (Router::use), or, on its own, as a middleware.
class Step {
 public:
  explicit Step(std::shared_ptr<const PlainLayer> layer) : layer_(std::move(layer)) {}

  // The layer alone around next.
  Handler operator()(Handler next) const;

  const std::shared_ptr<const PlainLayer>& layer() const { return layer_; }

 private:
  std::shared_ptr<const PlainLayer> layer_;
};

// The layers, outermost first, around next, as one handler.
Handler runSteps(std::vector<std::shared_ptr<const PlainLayer>> layers, Handler next);

// The awaitable of a request that a layer has answered itself.
boost::asio::awaitable<void> answered();

}  // namespace quorvia::http
