#include "db/socket_home.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <mutex>
#include <unordered_set>

namespace quorvia::db {
namespace detail {

// The sockets registered with one context's reactor. Shared by the context (through its
// service) and by every home registered there, so that either may end first.
struct Registrations {
  std::mutex mutex;
  std::unordered_set<SocketHome*> homes;
  bool ended = false;

  // The context is ending: every socket leaves its reactor while the reactor still exists.
  void end() {
    std::lock_guard lock(mutex);
    ended = true;
    for (SocketHome* home : homes) {
      if (home->registered_) {
        static_cast<void>(home->registered_->release());
        home->registered_.reset();
      }
    }
    homes.clear();
  }
};

namespace {

// Keeps a context's registrations and ends them when the context shuts down.
class RegistrationsService : public boost::asio::execution_context::service {
 public:
  using key_type = RegistrationsService;
  static inline boost::asio::execution_context::id id;

  explicit RegistrationsService(boost::asio::execution_context& context)
      : service(context), registrations(std::make_shared<Registrations>()) {}

  const std::shared_ptr<Registrations> registrations;

 private:
  void shutdown() override { registrations->end(); }
};

}  // namespace
}  // namespace detail

SocketHome::~SocketHome() {
  leave();
}

void SocketHome::leave() {
  if (!registrations_)
    return;
  std::lock_guard lock(registrations_->mutex);
  if (registered_) {
    static_cast<void>(registered_->release());
    registered_.reset();
    registrations_->homes.erase(this);
  }
}

boost::asio::posix::stream_descriptor* SocketHome::on(const boost::asio::any_io_executor& executor,
                                                      boost::system::error_code& ec) {
  boost::asio::execution_context& context =
      boost::asio::query(executor, boost::asio::execution::context);
  if (registrations_) {
    std::lock_guard lock(registrations_->mutex);
    // Still registered (its context has not ended) with the caller's own context: the common
    // case, which costs nothing but this lock.
    if (registered_ && lastContext_ == &context)
      return &*registered_;
  }
  leave();
  // Made before the registrations service is first asked for, so that the reactor's services
  // come first in the context: services shut down in reverse order, so the registrations end
  // (under their lock) before the reactor shuts down, never while another thread moves a
  // socket out of it.
  boost::asio::posix::stream_descriptor joining(executor);
  // The caller runs on context, so it cannot end meanwhile.
  std::shared_ptr<detail::Registrations> target =
      boost::asio::use_service<detail::RegistrationsService>(context).registrations;
  std::lock_guard lock(target->mutex);
  joining.assign(socket_, ec);
  if (ec)
    return nullptr;
  registered_.emplace(std::move(joining));
  target->homes.insert(this);
  registrations_ = std::move(target);
  lastContext_ = &context;
  return &*registered_;
}

}  // namespace quorvia::db
