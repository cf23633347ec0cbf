/*
 * Starts a program with fork and execve, then lets a test signal it, wait for its end and search
 * its output. The constructor prepares everything, forks, and listens on a close-on-exec pipe that
 * tells a failed execve from a successful one. Later calls learn of the end through reap, which
 * stores the exit status once, so that a pid already collected is not signalled again. The waits
 * poll with a short pause until they succeed, the deadline passes or the process ends.
 */
#include "support/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/tcp.hpp"

namespace quorvia::testing {
namespace {

constexpr auto kPollPause = std::chrono::milliseconds(10);
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// How often needle occurs in text, counting no further than limit.
std::size_t occurrences(std::string_view text, std::string_view needle, std::size_t limit) {
  std::size_t found = 0;
  // The search resumes after the whole needle, so matches do not overlap: "aa" is found twice in
  // "aaaa".
  for (std::size_t at = text.find(needle); at != std::string_view::npos && found < limit;
       at = text.find(needle, at + needle.size()))
    ++found;
  return found;
}

// Runs in the forked child: only async-signal-safe calls until execve.
[[noreturn]] void execChild(const char* binary, char* const* argv, char* const* envp, int stdinFd,
                            int stdoutFd, int stderrFd, int errorPipe, pid_t parent) {
  // Blocked and ignored signals survive execve. Without this reset the program could start deaf to
  // a signal that the test process blocks or ignores.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    sigaction(sig, &defaults, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP
  // The kernel sends this signal when the thread that forked ends, so that thread must outlive the
  // child.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died before prctl took effect would trigger no signal; a changed parent pid
  // reveals that and the child gives up. The dup2 copies lack close-on-exec, so they stay open in
  // the new program.
  if (getppid() == parent && dup2(stdinFd, 0) >= 0 && dup2(stdoutFd, 1) >= 0 &&
      dup2(stderrFd, 2) >= 0)
    execve(binary, argv, envp);
  const int error = errno;
  [[maybe_unused]] const auto written = write(errorPipe, &error, sizeof error);
  // Unlike exit, _exit neither runs the exit handlers nor flushes the stdio buffers that were
  // copied from the test process.
  _exit(127);
}

}  // namespace

std::string apiBinary() {
  return QUORVIA_API_BINARY;
}

ServerProcess::ServerProcess(Environment env, std::string binary, std::vector<std::string> args,
                             Output output)
    : binary_(std::move(binary)) {
  if (dir_.path().empty())
    return;
  if (!env.contains("PATH")) {
    const char* path = std::getenv("PATH");
    env["PATH"] = (path && *path) ? path : kDefaultPath;
  }
  // Everything the child needs is built before fork.
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env)
    envStrings.push_back(name + "=" + value);
  // These pointers lead into envStrings, which must not change until the fork is done.
  std::vector<char*> envp;
  for (std::string& s : envStrings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{binary_.data()};
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string outPath = (dir_.path() / "stdout").string();
  const std::string errPath = (dir_.path() / "stderr").string();
  // Close-on-exec keeps the original descriptors out of the new program, and out of other children
  // that execve meanwhile.
  const int stdinFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int stdoutFd = -1;
  int stderrFd = -1;
  if (output == Output::files) {
    stdoutFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    stderrFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } else {
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) == 0) {
      stdoutPipe_ = outPipe[0];
      stdoutFd = outPipe[1];
    }
    if (::pipe2(errPipe, O_CLOEXEC) == 0) {
      stderrPipe_ = errPipe[0];
      stderrFd = errPipe[1];
    }
  }
  int errorPipe[2] = {-1, -1};
  std::string failure;
  if (stdinFd < 0 || stdoutFd < 0 || stderrFd < 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0) {
    failure = std::string("cannot prepare the output files: ") + std::strerror(errno);
  } else {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0)
      execChild(binary_.c_str(), argv.data(), envp.data(), stdinFd, stdoutFd, stderrFd,
                errorPipe[1], parent);
    if (child < 0) {
      failure = std::string("fork: ") + std::strerror(errno);
    } else {
      ::close(errorPipe[1]);
      // Marked as closed, so the loop below does not close a number that may by then belong to
      // another file.
      errorPipe[1] = -1;
      int childErrno = 0;
      ssize_t n;
      do {
        // Blocks until the child has sent its errno or execve has closed its end. End of file can
        // arrive only because the parent's own write end is closed already.
        n = ::read(errorPipe[0], &childErrno, sizeof childErrno);
      } while (n < 0 && errno == EINTR);
      if (n == sizeof childErrno) {  // execve failed; the pipe closes on success
        ::waitpid(child, nullptr, 0);
        // The child has been reaped, so pid_ stays -1 and started() remains false.
        failure = std::strerror(childErrno);
      } else {
        pid_ = child;
      }
    }
  }
  // With pipes, a reader can see end of file only if the parent gives up its copies of the write
  // ends here.
  for (int fd : {stdinFd, stdoutFd, stderrFd, errorPipe[0], errorPipe[1]})
    if (fd >= 0)
      ::close(fd);
  if (!failure.empty())
    reportFailure("ServerProcess: cannot start " + binary_ + ": " + failure);
}

ServerProcess::~ServerProcess() {
  if (started() && !reap(false)) {
    ::kill(pid_, SIGKILL);
    // The kill only sends the signal; this blocking wait collects the child so that no zombie is
    // left.
    reap(true);
  }
  for (int fd : {stdoutPipe_, stderrPipe_})
    if (fd >= 0)
      ::close(fd);
  if (!dir_.path().empty() && ::testing::Test::HasFailure()) {
    dir_.keep();
    std::cerr << "output of " << binary_ << " kept in " << dir_.path().string() << "\n";
  }
}

bool ServerProcess::reap(bool block) {
  // A child can be collected only once, so later calls answer from the stored status.
  if (status_)
    return true;
  if (!started())
    return false;
  int raw = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (rc < 0 && errno == EINTR);
  // Zero comes only with WNOHANG and means that the child still runs.
  if (rc == 0)
    return false;
  if (rc < 0) {  // not our child any more; nothing to report but its end
    status_ = -1;
    return true;
  }
  if (WIFSIGNALED(raw)) {
    signaled_ = true;
    // Death by SIGKILL gives 128 + 9 = 137. A program may also exit with 137 by itself, which is
    // why signaled_ is kept beside it.
    status_ = 128 + WTERMSIG(raw);
  } else {
    status_ = WEXITSTATUS(raw);
  }
  return true;
}

bool ServerProcess::sendSignal(int signal) {
  // Once the child is reaped, the kernel may give its pid to an unrelated process, which must not
  // get the signal.
  if (!started() || status_)
    return false;
  return ::kill(pid_, signal) == 0;
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The end is checked before the deadline, so even a zero timeout collects a process that has
  // already ended.
  while (!reap(false)) {
    if (!started() || std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(kPollPause);
  }
  return status_;
}

bool ServerProcess::running() {
  return started() && !reap(false);
}

std::string ServerProcess::describeExit() {
  if (!started())
    return "not started";
  if (!reap(false))
    return "running";
  if (!signaled_)
    return "exited with status " + std::to_string(*status_);
  const int sig = *status_ - 128;
  const char* name = ::strsignal(sig);
  return "killed by signal " + std::to_string(sig) + " (" + (name ? name : "?") + ")";
}

std::string ServerProcess::stdoutText() const {
  return readFile(dir_.path() / "stdout");
}

std::string ServerProcess::stderrText() const {
  return readFile(dir_.path() / "stderr");
}

bool ServerProcess::waitForText(const std::filesystem::path& file, std::string_view needle,
                                std::chrono::milliseconds timeout, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Check the end first and read afterwards, so output written just before it is seen.
    const bool ended = !running();
    if (occurrences(readFile(file), needle, count) >= count)
      return true;
    if (ended || std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(kPollPause);
  }
}

bool ServerProcess::waitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitForText(dir_.path() / "stdout", needle, timeout);
}

bool ServerProcess::waitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitForText(dir_.path() / "stderr", needle, timeout);
}

bool ServerProcess::waitForStderr(std::string_view needle, std::size_t count,
                                  std::chrono::milliseconds timeout) {
  return waitForText(dir_.path() / "stderr", needle, timeout, count);
}

bool ServerProcess::waitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (canConnect(port))
      return true;
    if (!running() || std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(kPollPause);
  }
}

}  // namespace quorvia::testing
