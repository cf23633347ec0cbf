#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "api/api.hpp"
#include "docs/docs.hpp"
#include "http/server.hpp"
#include "util/cores.hpp"

namespace quorvia::api {
namespace {

// How long in-flight requests may take to finish once a stop signal came.
constexpr std::chrono::seconds kShutdownGrace{20};

// Descriptors that the process needs besides its connections: its own (standard streams, the
// log writers, each I/O thread's reactor, timer and listener copy, /proc reads: 64), one per
// database connection of the pool (100 when it has no limit), Redis's (one connection per I/O
// thread and a few blocking ones: threads + 4) and one per mail thread (64), whose libcurl
// handle keeps a connection to the mail API.
constexpr std::size_t kOwnDescriptors = 64;
constexpr std::size_t kUnlimitedPoolDescriptors = 100;
constexpr std::size_t kBlockingRedisDescriptors = 4;
constexpr std::size_t kMailDescriptors = 64;

std::size_t descriptorReserve(const config& cfg) {
  const std::size_t database = cfg.db.maxOpenConns > 0
                                   ? static_cast<std::size_t>(cfg.db.maxOpenConns)
                                   : kUnlimitedPoolDescriptors;
  return kOwnDescriptors + database + util::usableCores() + kBlockingRedisDescriptors +
         kMailDescriptors;
}

std::string_view signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown";
  }
}

}  // namespace

util::Error api::run(http::Handler mux) {
  // What the API description publishes from now on.
  docs::SwaggerInfo.version = "0.0.1";
  docs::SwaggerInfo.host = config.apiURL;
  docs::SwaggerInfo.basePath = "/v1";

  auto owned = std::make_unique<http::Server>(
      http::ServerOptions{
          .addr = config.addr,
          .bodyLimit = kMaxBodyBytes,
          .unfinishedRequestsBudget = static_cast<std::size_t>(config.unfinishedRequestsBudget),
          .descriptorReserve = descriptorReserve(config)},
      std::move(mux));
  http::Server& server = *owned;

  // The shutdown watcher: the first SIGINT or SIGTERM starts the graceful stop; the signal set
  // stays subscribed, so later signals are swallowed and change nothing.
  boost::asio::io_context watcherContext{1};
  boost::asio::signal_set signals(watcherContext, SIGINT, SIGTERM);
  std::promise<util::Error> shutdownResult;
  util::Deadline graceEnds = util::kNoDeadline;  // set by the watcher before shutdownResult
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec)
      return;
    logger.info("shutting down server", {{"signal", signalName(signal)}});
    graceEnds = util::Clock::now() + kShutdownGrace;
    // Requests waiting on the mail service give up now, so they end (and undo what they
    // stored) within the grace.
    stopping.request_stop();
    shutdownResult.set_value(server.shutdown(graceEnds));
    signals.async_wait([](const boost::system::error_code&, int) {});
  });
  std::thread watcher([&watcherContext] { watcherContext.run(); });
  const auto stopWatcher = [&] {
    watcherContext.stop();
    watcher.join();
  };

  logger.info("server has started", {{"addr", config.addr}, {"env", config.env}});

  const auto listening = [this](std::string_view bound) {
    logger.info("server is listening", {{"addr", bound}});
  };
  if (auto err = server.listenAndServe(listening)) {
    stopWatcher();
    return err;
  }
  auto result = shutdownResult.get_future().get();
  stopWatcher();
  // Every request has been answered, but a pool thread may still be letting go of the work it
  // did for one (posting its completion, releasing its executor); the I/O contexts end only
  // after that, within the same grace.
  for (util::WorkPool* pool : workPools) {
    if (!result)
      result = pool->drain(graceEnds);
  }
  if (result) {
    // Requests are still running on the server's threads and the process is about to end
    // with this error: leave the server to them rather than tear it down under their feet.
    static_cast<void>(owned.release());
    return result;
  }

  // The database user store releases its prepared statements; a failure does not stop the stop.
  if (store.Users) {
    if (auto err = store.Users->Close())
      logger.error("error closing userstore", {{"error", err}});
  }

  logger.info("server has been shutdown");
  return {};
}

}  // namespace quorvia::api
