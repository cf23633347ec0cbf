#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "mailer/client.hpp"
#include "mailer/http_post.hpp"
#include "util/work_pool.hpp"

namespace quorvia::mailer {

// The sender's name on every mail.
inline constexpr std::string_view kFromName = "Quorvia API";

// Attempts per mail before Send gives up.
inline constexpr int kMaxAttempts = 3;

// Timing of the attempts. The defaults are the service's; tests shorten them.
struct SendGridOptions {
  // After the n-th failed attempt Send waits n times this: 1, 2 and 3 seconds by default, the
  // last wait included.
  std::chrono::milliseconds retryWaitUnit = std::chrono::seconds(1);
  // The service sets no limit of its own; these keep a silent or slow peer from holding a
  // request (and a blocking-pool thread) for ever. A mail request is a few kilobytes, so 6
  // seconds for the whole exchange and 4 for the connection (TCP and TLS) are generous. An
  // attempt that runs out of time is a failed attempt. A send that fails throughout thus ends
  // after 3 x 6 + 1 + 2 + 3 = 24 seconds: well within the HTTP server's 30-second write
  // timeout, so the client of a registration still hears its 500 rather than a closed
  // connection.
  std::chrono::milliseconds attemptTimeout = std::chrono::seconds(6);
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(4);
};

// What a mailer has done since it was made, for the metrics scrape.
struct MailCounts {
  std::uint64_t attempts = 0;  // requests posted to the mail API
  std::uint64_t retries = 0;   // of those, the ones after a failed attempt of the same mail
  std::uint64_t failures = 0;  // mails given up after every attempt failed
};

// The Client that posts to the SendGrid v3 mail-send API.
class SendGridMailer final : public Client {
 public:
  SendGridMailer(std::string apiKey, std::string fromEmail, std::string baseURL,
                 util::WorkPool& blockingPool, SendGridOptions options);

  boost::asio::awaitable<SendResult> Send(std::string templateFile, std::string username,
                                          std::string email, TemplateData data, bool isSandbox,
                                          MailWait wait) override;

  // Safe from any thread.
  MailCounts counts() const;

 private:
  std::string fromEmail_;
  std::string apiKey_;  // never logged, never part of an error text
  // POST to baseURL + "/v3/mail/send" with "Authorization: Bearer <key>" and "Accept:
  // application/json"; shared read-only by concurrent sends.
  PreparedRequest client_;
  util::WorkPool& blockingPool_;
  SendGridOptions options_;
  // Mail is rare next to requests: shared counters cost nothing that matters here.
  std::atomic<std::uint64_t> attempts_{0};
  std::atomic<std::uint64_t> retries_{0};
  std::atomic<std::uint64_t> failures_{0};
};

// Builds the mailer from SENDGRID_API_KEY, FROM_EMAIL and SENDGRID_BASE_URL (trailing slashes
// of baseURL are dropped). The libcurl calls run on blockingPool, which must outlive every
// send. Calls globalInit.
std::shared_ptr<SendGridMailer> NewSendGrid(std::string apiKey, std::string fromEmail,
                                            std::string baseURL, util::WorkPool& blockingPool,
                                            SendGridOptions options = {});

}  // namespace quorvia::mailer
