#include "http/layer.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstddef>

namespace quorvia::http {
namespace {

using Layers = std::vector<std::shared_ptr<const PlainLayer>>;

// Request-wide layers come a handful at a time: their marks live in the frame.
constexpr std::size_t kInlineMarks = 8;

// The run of layers when one of them has an after(): one frame for all of them.
boost::asio::awaitable<void> runWithAfters(const Layers& layers, const Handler& next, Request& r,
                                           Response& w) {
  // The after() or abandoned() of every layer whose before() let the request pass, innermost
  // first; abandoned() also when the rest throws or this frame is destroyed while it waits.
  struct Unwind {
    const Layers& layers;
    Request& r;
    boost::container::small_vector<LayerMark, kInlineMarks> marks;
    std::size_t passed = 0;
    bool returned = false;
    Unwind(const Layers& l, Request& request) : layers(l), r(request), marks(l.size()) {}
    Unwind(const Unwind&) = delete;
    Unwind& operator=(const Unwind&) = delete;
    ~Unwind() {
      if (returned)
        return;
      for (std::size_t i = passed; i-- > 0;)
        layers[i]->abandoned(r, marks[i]);
    }
  };
  Unwind unwind(layers, r);
  bool answeredHere = false;
  for (; unwind.passed < layers.size(); ++unwind.passed) {
    if (!layers[unwind.passed]->before(r, w, unwind.marks[unwind.passed])) {
      answeredHere = true;
      break;
    }
  }
  if (!answeredHere)
    co_await next(r, w);
  unwind.returned = true;
  for (std::size_t i = unwind.passed; i-- > 0;)
    layers[i]->after(r, w, unwind.marks[i]);
}

}  // namespace

boost::asio::awaitable<void> answered() {
  co_return;
}

Handler Step::operator()(Handler next) const {
  return runSteps({layer_}, std::move(next));
}

Handler runSteps(Layers layers, Handler next) {
  if (layers.empty())
    return next;
  const bool anyAfter = std::any_of(layers.begin(), layers.end(),
                                    [](const auto& layer) { return layer->hasAfter(); });
  if (!anyAfter) {
    // Plain calls: the rest's awaitable is handed back as it is.
    return [layers = std::move(layers), next = std::move(next)](
               Request& r, Response& w) -> boost::asio::awaitable<void> {
      LayerMark unused;
      for (const auto& layer : layers) {
        if (!layer->before(r, w, unused))
          return answered();
      }
      return next(r, w);
    };
  }
  return [layers = std::move(layers), next = std::move(next)](Request& r, Response& w) {
    return runWithAfters(layers, next, r, w);
  };
}

}  // namespace quorvia::http
