#include "mailer/http_post.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quorvia::mailer {
namespace {

constexpr const char* kUserAgent = "quorvia-api-mailer";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The answer's body is not used; reading it to the end is what counts.
std::size_t discardBody(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) {
  return size * count;
}

// libcurl's progress function: a non-zero answer ends the transfer.
int abortWhenStopped(void* stop, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/,
                     curl_off_t /*ultotal*/, curl_off_t /*ulnow*/) {
  return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

}  // namespace

util::Error globalInit() {
  static std::once_flag once;
  static util::Error result;
  std::call_once(once, [] {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK)
      result = util::Error::New(std::string("libcurl initialisation failed: ") +
                                curl_easy_strerror(code));
  });
  return result;
}

PostOutcome postOnce(const PreparedRequest& request, std::string_view body,
                     const AttemptLimits& limits, const std::stop_token& stop) {
  const std::string what = request.method + " " + request.url;
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle)
    return {0, util::Error::New(what + ": cannot create a libcurl handle")};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  const auto addHeader = [&headers](const char* line) {
    curl_slist* head = curl_slist_append(headers.get(), line);
    if (head == nullptr)
      return false;  // the list stays as it was, still owned by headers
    static_cast<void>(headers.release());
    headers.reset(head);
    return true;
  };
  bool added = true;
  for (const std::string& line : request.headers)
    added = added && addHeader(line.c_str());
  // Without this libcurl announces bodies over 1 KiB with "Expect: 100-continue" and waits up to
  // a second for an interim answer that many servers never send.
  added = added && addHeader("Expect:");
  if (!added)
    return {0, util::Error::New(what + ": out of memory for the header lines")};

  char message[CURL_ERROR_SIZE] = {};
  CURL* h = handle.get();
  CURLcode code = CURLE_OK;
  // The first option that cannot be set is the error of the attempt.
  const auto set = [&code](CURLcode result) {
    if (code == CURLE_OK)
      code = result;
  };
  // Signals are unsafe in a threaded program: libcurl must not use them for its time-outs.
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message));
  set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()));
  set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discardBody));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count())));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())));
  if (stop.stop_possible()) {
    set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abortWhenStopped));
    set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop));
  }
  if (code == CURLE_OK)
    code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    std::string reason = message[0] != '\0' ? message : curl_easy_strerror(code);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
      reason.pop_back();
    return {0, util::Error::New(what + ": " + reason)};
  }

  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0)
    return {0, util::Error::New(what + ": no HTTP status in the answer")};
  return {static_cast<int>(status), {}};
}

}  // namespace quorvia::mailer
