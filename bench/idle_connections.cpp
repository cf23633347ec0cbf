// quorvia-bench-idle: holds many idle keep-alive connections to a server and reports what they
// cost it in memory.
//
//   quorvia-bench-idle PORT COUNT HOLD_SECONDS PID
//
// Opens COUNT connections to 127.0.0.1:PORT (a few hundred connects in flight at a time), sends
// GET /v1/health on each and reads the whole reply, so that every connection has served one
// request and now waits idle. Then it holds them for HOLD_SECONDS, reads VmRSS of process PID
// from /proc, checks that none of the connections was closed by the server, and finally sends
// a second request on each to show that all of them are still served. It prints one
// "name value" line per result:
//   rss_before_kb, opened, rss_kb, still_open, answered
// and ends with status 0 only when all COUNT connections were opened, stayed open and answered.
// The open-file limit is raised to its hard limit first.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kConnectsInFlight = 256;
constexpr auto kPhaseTimeout = std::chrono::seconds(60);

struct Conn {
  int fd = -1;
  bool connected = false;
  bool answered = false;  // the reply of the current request is complete
  std::string sent;       // what is still to be written of the request
  std::string received;
};

bool parseNumber(std::string_view text, long& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

long vmRssKb(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      long kb = 0;
      std::string_view rest(line);
      rest.remove_prefix(6);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
      rest = rest.substr(0, rest.find(' '));
      return parseNumber(rest, kb) ? kb : -1;
    }
  }
  return -1;
}

// Whether buffer holds one whole reply: the header and Content-Length bytes of body.
bool replyComplete(const std::string& buffer) {
  const auto headerEnd = buffer.find("\r\n\r\n");
  if (headerEnd == std::string::npos)
    return false;
  std::string header = buffer.substr(0, headerEnd);
  std::transform(header.begin(), header.end(), header.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  long length = 0;
  if (const auto at = header.find("\r\ncontent-length:"); at != std::string::npos) {
    auto start = at + 17;
    while (start < header.size() && header[start] == ' ')
      ++start;
    const auto stop = header.find("\r\n", start);
    if (!parseNumber(std::string_view(header).substr(start, stop - start), length))
      return false;
  }
  return buffer.size() >= headerEnd + 4 + static_cast<std::size_t>(length);
}

class Client {
 public:
  Client(int port, std::size_t count) : port_(port), conns_(count) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    request_ = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
  ~Client() {
    for (auto& conn : conns_) {
      if (conn.fd >= 0)
        ::close(conn.fd);
    }
    ::close(epoll_);
  }

  // Connects all and completes one request on each; gives the number that got their reply.
  std::size_t openAll() {
    std::size_t next = 0;
    std::size_t inFlight = 0;
    std::size_t done = 0;
    std::size_t failed = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPhaseTimeout;
    while (done + failed < conns_.size() && std::chrono::steady_clock::now() < deadline) {
      while (next < conns_.size() && inFlight < kConnectsInFlight) {
        if (startConnect(next)) {
          ++inFlight;
        } else {
          ++failed;
        }
        ++next;
      }
      pump([&](std::size_t, bool ok) {
        --inFlight;
        ok ? ++done : ++failed;
      });
    }
    return done;
  }

  // Connections on which the server has neither sent anything nor closed.
  std::size_t stillOpen() const {
    std::size_t open = 0;
    for (const auto& conn : conns_) {
      if (conn.fd < 0 || !conn.answered)
        continue;
      pollfd p{conn.fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 0)
        ++open;
    }
    return open;
  }

  // Sends a second request on every answered connection; gives the number answered again.
  std::size_t askAgain() {
    std::size_t waiting = 0;
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      Conn& conn = conns_[i];
      if (conn.fd < 0 || !conn.answered)
        continue;
      conn.answered = false;
      conn.received.clear();
      conn.sent = request_;
      ++waiting;
      watch(i, EPOLLOUT | EPOLLIN, EPOLL_CTL_MOD);
    }
    std::size_t done = 0;
    std::size_t failed = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPhaseTimeout;
    while (done + failed < waiting && std::chrono::steady_clock::now() < deadline)
      pump([&](std::size_t, bool ok) { ok ? ++done : ++failed; });
    return done;
  }

 private:
  bool startConnect(std::size_t i) {
    Conn& conn = conns_[i];
    conn.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (conn.fd < 0) {
      std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
      return false;
    }
    const int one = 1;
    ::setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(conn.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
      ::close(conn.fd);
      conn.fd = -1;
      return false;
    }
    conn.sent = request_;
    watch(i, EPOLLOUT | EPOLLIN, EPOLL_CTL_ADD);
    return true;
  }

  void watch(std::size_t i, std::uint32_t events, int op) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = i;
    ::epoll_ctl(epoll_, op, conns_[i].fd, &event);
  }

  void fail(std::size_t i) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, conns_[i].fd, nullptr);
    ::close(conns_[i].fd);
    conns_[i].fd = -1;
  }

  // Waits a little for events and advances the connections; finished(i, ok) is called once a
  // request's reply is complete or its connection failed.
  template <class Finished>
  void pump(Finished&& finished) {
    epoll_event events[512];
    const int n = ::epoll_wait(epoll_, events, 512, 100);
    for (int k = 0; k < n; ++k) {
      const auto i = static_cast<std::size_t>(events[k].data.u64);
      Conn& conn = conns_[i];
      if (conn.fd < 0 || conn.answered)
        continue;
      if (events[k].events & (EPOLLERR | EPOLLHUP)) {
        fail(i);
        finished(i, false);
        continue;
      }
      if ((events[k].events & EPOLLOUT) && !conn.sent.empty()) {
        const ssize_t wrote = ::send(conn.fd, conn.sent.data(), conn.sent.size(), MSG_NOSIGNAL);
        if (wrote < 0 && errno != EAGAIN) {
          fail(i);
          finished(i, false);
          continue;
        }
        if (wrote > 0)
          conn.sent.erase(0, static_cast<std::size_t>(wrote));
        if (conn.sent.empty())
          watch(i, EPOLLIN, EPOLL_CTL_MOD);
      }
      if (events[k].events & EPOLLIN) {
        char buffer[4096];
        const ssize_t got = ::recv(conn.fd, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
          fail(i);
          finished(i, false);
          continue;
        }
        if (got > 0)
          conn.received.append(buffer, static_cast<std::size_t>(got));
        if (replyComplete(conn.received)) {
          conn.answered = true;
          watch(i, 0, EPOLL_CTL_MOD);  // quiet until the next request
          finished(i, true);
        }
      }
    }
  }

  int port_;
  int epoll_ = -1;
  std::string request_;
  std::vector<Conn> conns_;
};

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  long count = 0;
  long hold = 0;
  long pid = 0;
  if (argc != 5 || !parseNumber(argv[1], port) || port == 0 || port > 65535 ||
      !parseNumber(argv[2], count) || count == 0 || !parseNumber(argv[3], hold) ||
      !parseNumber(argv[4], pid)) {
    std::fprintf(stderr, "usage: quorvia-bench-idle PORT COUNT HOLD_SECONDS PID\n");
    return 2;
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < static_cast<rlim_t>(count) + 16) {
    std::fprintf(stderr, "the open-file limit (%llu) is too low for %ld connections\n",
                 static_cast<unsigned long long>(limit.rlim_cur), count);
    return 1;
  }

  std::printf("rss_before_kb %ld\n", vmRssKb(pid));
  std::fflush(stdout);
  Client client(static_cast<int>(port), static_cast<std::size_t>(count));
  const std::size_t opened = client.openAll();
  std::printf("opened %zu\n", opened);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  std::printf("rss_kb %ld\n", vmRssKb(pid));
  const std::size_t open = client.stillOpen();
  std::printf("still_open %zu\n", open);
  std::fflush(stdout);
  const std::size_t answered = client.askAgain();
  std::printf("answered %zu\n", answered);
  const auto want = static_cast<std::size_t>(count);
  return opened == want && open == want && answered == want ? 0 : 1;
}
