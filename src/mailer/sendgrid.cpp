#include "mailer/sendgrid.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "mailer/message.hpp"

namespace quorvia::mailer {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSendPath = "/v3/mail/send";

// Everything one attempt needs; every attempt of a mail sends the same request.
struct Attempt {
  PreparedRequest request;
  std::string body;
  AttemptLimits limits;
  MailWait wait;
};

// Waits on the caller's executor for duration, or less: until wait's deadline, or until a stop
// is requested. The timer is not bound to the caller's cancellation slot: a client that goes
// away does not end the mail it asked for; only the caller's wait does.
asio::awaitable<void> pause(std::chrono::milliseconds duration, const MailWait& wait) {
  const auto executor = co_await asio::this_coro::executor;
  // Shared with the stop callback's posted cancel, which may run after the wait has ended.
  const auto timer = std::make_shared<asio::steady_timer>(
      executor, std::min(wait.deadline, util::Clock::now() + duration));
  const std::stop_callback onStop(
      wait.stop, [executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); });
  const auto waited = co_await timer->async_wait(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  static_cast<void>(waited);  // expired or cancelled by the stop: either way the pause is over
}

bool abandoned(const MailWait& wait) {
  return wait.stop.stop_requested() || util::Clock::now() >= wait.deadline;
}

// The attempt's limits, shortened to what remains of wait.
AttemptLimits within(AttemptLimits limits, const MailWait& wait) {
  if (wait.deadline == util::kNoDeadline)
    return limits;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(wait.deadline - util::Clock::now());
  const auto atLeast = std::chrono::milliseconds(1);  // 0 would mean no limit to libcurl
  limits.total = std::clamp(left, atLeast, limits.total);
  limits.connect = std::clamp(left, atLeast, limits.connect);
  return limits;
}

}  // namespace

SendGridMailer::SendGridMailer(std::string apiKey, std::string fromEmail, std::string baseURL,
                               util::WorkPool& blockingPool, SendGridOptions options)
    : fromEmail_(std::move(fromEmail)),
      apiKey_(std::move(apiKey)),
      blockingPool_(blockingPool),
      options_(options) {
  while (!baseURL.empty() && baseURL.back() == '/')
    baseURL.pop_back();
  client_.method = "POST";
  client_.url = baseURL + std::string(kSendPath);
  client_.headers = {"Authorization: Bearer " + apiKey_, "Accept: application/json"};
}

const util::Error& ErrMailAbandoned() {
  static const util::Error error = util::Error::New("mail abandoned");
  return error;
}

asio::awaitable<SendResult> SendGridMailer::Send(std::string templateFile, std::string username,
                                                 std::string email, TemplateData data,
                                                 bool isSandbox, MailWait wait) {
  auto rendered = renderMail(templateFile, data);
  if (!rendered)
    co_return SendResult{-1, rendered.error()};

  MailMessage message;
  message.from = {std::string(kFromName), fromEmail_};
  message.to = {std::move(username), std::move(email)};
  message.subject = std::move(rendered->subject);
  message.htmlBody = std::move(rendered->body);
  message.sandbox = isSandbox;

  Attempt attempt;
  attempt.request = client_;
  attempt.request.headers.push_back("Content-Type: application/json");
  attempt.body = buildSendRequestBody(message);
  attempt.limits = {options_.attemptTimeout, options_.connectTimeout};
  attempt.wait = wait;
  // Only a pointer is captured: g++ 12 miscompiles the hand-over of callables with non-trivial
  // captures into WorkPool::run (they are destroyed twice). attempt lives in this coroutine's
  // frame, which stays suspended until the work is done.
  const auto post = [a = &attempt] {
    // The attempt may have waited for a thread: it gets only what is left of the wait, and
    // nothing is sent once that is over.
    if (abandoned(a->wait))
      return PostOutcome{0, ErrMailAbandoned()};
    return postOnce(a->request, a->body, within(a->limits, a->wait), a->wait.stop);
  };

  util::Error lastError;
  for (int failures = 0; failures < kMaxAttempts;) {
    if (abandoned(wait))
      co_return SendResult{-1, ErrMailAbandoned()};
    attempts_.fetch_add(1, std::memory_order_relaxed);
    if (failures > 0)
      retries_.fetch_add(1, std::memory_order_relaxed);
    const PostOutcome outcome = co_await blockingPool_.run(post);
    if (!outcome.error)
      co_return SendResult{outcome.status, {}};
    if (abandoned(wait))
      co_return SendResult{-1, ErrMailAbandoned()};
    lastError = outcome.error;
    ++failures;
    co_await pause(failures * options_.retryWaitUnit, wait);
  }
  failures_.fetch_add(1, std::memory_order_relaxed);
  co_return SendResult{
      -1, util::Error::New("failed to send the email after " + std::to_string(kMaxAttempts) +
                           " attempts, error: " + lastError.text())};
}

MailCounts SendGridMailer::counts() const {
  return {attempts_.load(std::memory_order_relaxed), retries_.load(std::memory_order_relaxed),
          failures_.load(std::memory_order_relaxed)};
}

std::shared_ptr<SendGridMailer> NewSendGrid(std::string apiKey, std::string fromEmail,
                                            std::string baseURL, util::WorkPool& blockingPool,
                                            SendGridOptions options) {
  // Normally already done by start-up before any thread ran; cheap when it was. A failure
  // shows in every attempt's error, so it need not be reported here.
  static_cast<void>(globalInit());
  return std::make_shared<SendGridMailer>(std::move(apiKey), std::move(fromEmail),
                                          std::move(baseURL), blockingPool, options);
}

}  // namespace quorvia::mailer
