#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "store/cache/redis_options.hpp"
#include "store/cache/redis_reply.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

struct redisAsyncContext;

namespace quorvia::store::cache {

// The outcome of one command on one connection.
struct CommandOutcome {
  util::Result<RedisReply> result;
  // The connection broke the way a connection that sat idle while the server restarted breaks
  // (closed or reset); the command may be tried once more on a new connection.
  bool stale = false;
};

// One hiredis asynchronous connection, driven by the reactor of the I/O context it was opened
// on: its socket waits there for reading and writing, so commands neither block the thread nor
// move to another one. Only that context's thread may use it. Commands sent while it connects
// wait behind the log-in (AUTH, SELECT). A command sent when no other is in flight leaves at
// once, so the server works on it while the thread goes on; those sent while replies are due
// leave together, in one write after the current handler, which lets a busy thread pipeline.
//
// A command that gets no reply within the client's command limit closes the connection (the
// server has stopped answering, and everything queued behind it would wait as long); one whose
// caller's deadline passes first just stops waiting, and its late reply is dropped, unless no
// other command waits on the connection any more, which then is closed as well. The socket is
// watched only while replies are due, so an idle connection keeps no work in its I/O context
// (which lets a context that has nothing else to do return from run()); a server that closed
// it meanwhile shows at the next command, which the client then sends again.
class AsyncConnection : public std::enable_shared_from_this<AsyncConnection> {
 public:
  AsyncConnection(boost::asio::any_io_executor executor, const RedisOptions& options);
  // Frees the hiredis context; commands still waiting fail.
  ~AsyncConnection();
  AsyncConnection(const AsyncConnection&) = delete;
  AsyncConnection& operator=(const AsyncConnection&) = delete;

  // Starts dialling (within the dial limit) and queues the log-in. Fails when the dial could not
  // even begin: an invalid address, or a refusal seen at once.
  util::Error start();

  // Open and not being closed: new commands may be sent.
  bool usable() const { return ac_ != nullptr && !closing_; }
  // Whether a command has been answered on it, so that a break now means it went stale.
  bool answered() const { return answered_; }

  // Sends one command (binary-safe arguments) and waits for its reply.
  boost::asio::awaitable<CommandOutcome> exchange(std::span<const std::string_view> args,
                                                  util::Deadline deadline);

  // Frees the hiredis context now; every command still waiting fails with why.
  void close(util::Error why);

 private:
  struct Waiter;

  static void onConnect(const redisAsyncContext* ac, int status);
  static void onReply(redisAsyncContext* ac, void* reply, void* privdata);
  static void onSetupReply(redisAsyncContext* ac, void* reply, void* privdata);

  // The event hooks hiredis calls.
  void wantRead();
  void wantWrite();
  void detach();
  void writeWhenReady();
  void waitWritable();
  void onWritable(const boost::system::error_code& ec);
  // Waits for the socket to be readable, while replies are due and no wait is pending.
  void armRead();
  void onReadable(const boost::system::error_code& ec);

  // The error of a command that lost its connection; stale tells whether a retry may help.
  util::Error lostError(bool& stale) const;
  // When a command sent at sentAt on the open connection has waited long enough for its reply.
  util::Deadline replyLimit(util::Clock::time_point sentAt) const;
  // When a command sent at sentAt next looks at its wait.
  util::Deadline nextLook(util::Clock::time_point sentAt) const;
  bool readyNow(short events);
  util::Error queue(std::span<const std::string_view> args,
                    void (*callback)(redisAsyncContext*, void*, void*), void* privdata);

  boost::asio::any_io_executor executor_;
  RedisOptions options_;
  redisAsyncContext* ac_ = nullptr;  // null once hiredis has freed it
  boost::asio::posix::stream_descriptor socket_;
  boost::asio::steady_timer dialTimer_;
  bool reading_ = false;     // hiredis wants read events
  bool writing_ = false;     // hiredis has output to send
  bool readArmed_ = false;   // a read wait is pending
  bool inRead_ = false;      // inside redisAsyncHandleRead
  bool inWrite_ = false;     // inside redisAsyncHandleWrite
  bool inQueue_ = false;     // inside redisAsyncCommandArgv
  int due_ = 0;              // commands sent whose callbacks have not run yet
  int waiting_ = 0;          // of those, commands whose caller still waits
  bool writeArmed_ = false;  // a write attempt is pending
  bool connected_ = false;
  bool answered_ = false;
  util::Clock::time_point connectedAt_{};
  util::Deadline dialDeadline_{};
  util::Error closing_;  // why this side closed it (a log-in refused, a silent server)
};

}  // namespace quorvia::store::cache
