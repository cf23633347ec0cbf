#include "mailer/sendgrid.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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
};

// Waits on the caller's executor. The timer is not bound to the caller's cancellation slot: the
// attempts of a mail are independent of the request that asked for it.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  const auto waited = co_await timer.async_wait(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  static_cast<void>(waited);  // the wait can only end by expiring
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

asio::awaitable<SendResult> SendGridMailer::Send(std::string templateFile, std::string username,
                                                 std::string email, TemplateData data,
                                                 bool isSandbox) {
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
  // Only a pointer is captured: g++ 12 miscompiles the hand-over of callables with non-trivial
  // captures into WorkPool::run (they are destroyed twice). attempt lives in this coroutine's
  // frame, which stays suspended until the work is done.
  const auto post = [a = &attempt] { return postOnce(a->request, a->body, a->limits); };

  util::Error lastError;
  for (int failures = 0; failures < kMaxAttempts;) {
    attempts_.fetch_add(1, std::memory_order_relaxed);
    if (failures > 0)
      retries_.fetch_add(1, std::memory_order_relaxed);
    const PostOutcome outcome = co_await blockingPool_.run(post);
    if (!outcome.error)
      co_return SendResult{outcome.status, {}};
    lastError = outcome.error;
    ++failures;
    co_await pause(failures * options_.retryWaitUnit);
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
