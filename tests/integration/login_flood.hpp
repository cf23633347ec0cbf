#pragma once

// A flood of log-ins and the probes that time other requests meanwhile, for the tests that
// load the real server's password hashing.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/testing.hpp"

namespace quorvia::testing::flood {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polite clients spread their retries over this much time after a refusal's "Retry-After".
inline constexpr unsigned kRetrySpreadUs = 4000000;
// How soon an impatient client tries again after a refusal (plus up to 10 ms at random).
inline constexpr auto kImpatientPause = 50ms;
// The flood's priority: as low as the server's bcrypt threads.
inline constexpr int kFloodNice = 10;

// The bytes of a log-in request with body.
inline std::string logInRequest(std::string_view body) {
  return "POST /v1/authentication/token HTTP/1.1\r\nHost: test\r\nContent-Type: "
         "application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Sets the soft limit of open files of this process to its hard limit.
inline bool raiseDescriptorLimit(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < needed)
    return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The status code and Retry-After of a whole response at the start of buffer, and its length;
// nullopt while it is incomplete.
struct Parsed {
  int status = 0;
  bool retryAfter = false;
  std::size_t length = 0;
};
inline std::optional<Parsed> parseResponse(const std::string& buffer) {
  const auto headEnd = buffer.find("\r\n\r\n");
  if (headEnd == std::string::npos || buffer.size() < 12)
    return std::nullopt;
  Parsed parsed;
  parsed.status = std::atoi(buffer.c_str() + 9);
  std::string head = buffer.substr(0, headEnd);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  parsed.retryAfter = head.find("\r\nretry-after: 1") != std::string::npos;
  std::size_t bodyLength = 0;
  if (const auto at = head.find("\r\ncontent-length: "); at != std::string::npos)
    bodyLength = std::stoul(head.substr(at + 18));
  parsed.length = headEnd + 4 + bodyLength;
  if (buffer.size() < parsed.length)
    return std::nullopt;
  return parsed;
}

// Clients that log in again and again over kept-alive connections, all driven by one thread
// through epoll: after a 401 at once, after a 503 when its "Retry-After" has passed (plus a
// random part of four seconds, as polite clients spread their retries), or, as an attacker
// would, a few milliseconds after it. Then they all go away at once, each with a log-in sent and
// not yet answered.
class LogInFlood {
 public:
  enum class Retry { asTold, impatient };

  struct Tally {
    int unauthorized = 0;     // 401: bcrypt compared the password
    int unavailable = 0;      // 503 with Retry-After: the queue was full
    int other = 0;            // anything else, a 503 without Retry-After included
    int lostConnections = 0;  // closed by the server
  };

  // The clients connect from the loopback address source (127.0.0.1 when empty).
  LogInFlood(int port, int clients, std::string request, std::string_view source = {},
             Retry retry = Retry::asTold)
      : request_(std::move(request)),
        retry_(retry),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        clients_(clients) {
    for (Client& c : clients_) {
      c.fd = connectLoopback(port, source);
      if (c.fd < 0) {
        ++tally_.lostConnections;
        continue;
      }
      ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = &c;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
    }
  }
  ~LogInFlood() {
    goAway();
    ::close(epoll_);
  }

  // Floods for duration; the first sends are spread over its first seconds, as the retries
  // are.
  void run(Clock::duration duration) {
    std::mt19937 random(7);
    const auto start = Clock::now();
    for (Client& c : clients_)
      schedule(c, start + std::chrono::microseconds(random() % kRetrySpreadUs));
    const auto end = start + duration;
    std::vector<epoll_event> events(256);
    while (Clock::now() < end) {
      const auto now = Clock::now();
      while (!due_.empty() && due_.top().first <= now) {
        Client& c = *due_.top().second;
        due_.pop();
        if (c.fd >= 0)
          send(c);
      }
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 1);
      for (int i = 0; i < n; ++i)
        receive(*static_cast<Client*>(events[i].data.ptr), random);
    }
  }

  // Every client sends one more log-in, then all close without waiting for the answers.
  void goAway() {
    for (Client& c : clients_) {
      if (c.fd < 0)
        continue;
      if (!c.waiting)
        static_cast<void>(::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL));
      ::close(c.fd);
      c.fd = -1;
    }
  }

  const Tally& tally() const { return tally_; }

 private:
  struct Client {
    int fd = -1;
    bool waiting = false;
    std::string received;
  };

  void schedule(Client& c, Clock::time_point at) { due_.emplace(at, &c); }

  void send(Client& c) {
    // A log-in request is far smaller than a socket's send buffer.
    if (::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      lose(c);
      return;
    }
    c.waiting = true;
  }

  void receive(Client& c, std::mt19937& random) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c.received.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        lose(c);
        return;
      }
      break;
    }
    while (const auto parsed = parseResponse(c.received)) {
      c.received.erase(0, parsed->length);
      c.waiting = false;
      const auto now = Clock::now();
      if (parsed->status == 401) {
        ++tally_.unauthorized;
        schedule(c, now);
      } else if (parsed->status == 503 && parsed->retryAfter) {
        ++tally_.unavailable;
        schedule(c, retry_ == Retry::asTold
                        ? now + 1s + std::chrono::microseconds(random() % kRetrySpreadUs)
                        : now + kImpatientPause + std::chrono::microseconds(random() % 10000));
      } else {
        ++tally_.other;
        schedule(c, now + 1s);
      }
    }
  }

  void lose(Client& c) {
    ++tally_.lostConnections;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
  }

  // Sends by when they are due, the earliest first.
  using Due = std::pair<Clock::time_point, Client*>;
  struct Later {
    bool operator()(const Due& a, const Due& b) const { return a.first > b.first; }
  };

  std::string request_;
  Retry retry_;
  int epoll_;
  std::vector<Client> clients_;
  std::priority_queue<Due, std::vector<Due>, Later> due_;
  Tally tally_;
};

// Latencies of one kind of request, sent one after another on a kept-alive connection until
// stop is set.
struct Probe {
  std::vector<Clock::duration> latencies;
  std::vector<int> unexpected;  // statuses other than 200; 0 for a lost reply
};
inline Probe probe(int port, const std::string& request, std::chrono::milliseconds every,
                   const std::atomic<bool>& stop) {
  Probe result;
  HttpConnection conn;
  while (!stop.load()) {
    if (!conn.isOpen() && !conn.connect(port)) {
      result.unexpected.push_back(0);
      return result;
    }
    const auto sent = Clock::now();
    std::optional<HttpResponse> reply;
    if (conn.send(request))
      reply = conn.readResponse();
    result.latencies.push_back(Clock::now() - sent);
    if (!reply || reply->status != 200) {
      result.unexpected.push_back(reply ? reply->status : 0);
      conn.close();
    }
    std::this_thread::sleep_for(every);
  }
  return result;
}

inline Clock::duration percentile(std::vector<Clock::duration> values, double share) {
  if (values.empty())
    return Clock::duration::max();
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

inline long long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
inline long long us(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace quorvia::testing::flood
