#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace quorvia::testing {

// The complete environment of a child process.
using Environment = std::map<std::string, std::string>;

// The server binary that this build made.
std::string apiBinary();

// A child process started with exactly the given environment (plus PATH from this process when
// env has none; nothing else is inherited), stdin from /dev/null and stdout and stderr written
// to files of a temporary directory, so any amount of output never blocks it. It is started
// without a shell and gets SIGKILL when the test process dies. The destructor kills and reaps
// it if it still runs; the output files are kept (and their place printed) when the test has
// failed.
class ServerProcess {
 public:
  // Where the child's standard output and standard error go: files (see above), or pipes whose
  // read ends the test holds (stdoutPipe(), stderrPipe()) and reads when it chooses; the text
  // accessors and waits below then see nothing.
  enum class Output { files, pipes };

  explicit ServerProcess(Environment env, std::string binary = apiBinary(),
                         std::vector<std::string> args = {}, Output output = Output::files);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // False when the process could not be started (a test failure was recorded then).
  bool started() const noexcept { return pid_ > 0; }
  pid_t pid() const noexcept { return pid_; }

  // Sends signal to the process; false once it has been reaped or when it was never started.
  bool sendSignal(int signal);

  // Waits up to timeout for the end of the process. Gives back its exit status, or 128 + the
  // signal number when a signal ended it (killedBySignal() then tells the two apart); nullopt
  // when it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  // True while the process has not ended (reaps it when it has).
  bool running();
  bool killedBySignal() const noexcept { return signaled_; }
  // "running", "exited with status N" or "killed by signal N (name)", for failure messages.
  std::string describeExit();

  std::string stdoutText() const;
  std::string stderrText() const;
  // Poll the output until it contains needle; false after timeout or when the process has
  // ended without writing it.
  bool waitForStdout(std::string_view needle, std::chrono::milliseconds timeout);
  bool waitForStderr(std::string_view needle, std::chrono::milliseconds timeout);
  // The same, until needle occurs at least count times. The server hands its log lines to a
  // writer thread, so a line may reach the file a moment after the reply it belongs to: tests
  // that count lines wait for them.
  bool waitForStderr(std::string_view needle, std::size_t count, std::chrono::milliseconds timeout);
  // Polls until 127.0.0.1:port accepts a connection; false after timeout or when the process
  // has ended.
  bool waitForPort(int port, std::chrono::milliseconds timeout);

  // With Output::pipes, the read ends (closed by the destructor); otherwise -1.
  int stdoutPipe() const noexcept { return stdoutPipe_; }
  int stderrPipe() const noexcept { return stderrPipe_; }

  // The directory holding the files "stdout" and "stderr".
  const std::filesystem::path& outputDir() const noexcept { return dir_.path(); }

 private:
  bool reap(bool block);
  bool waitForText(const std::filesystem::path& file, std::string_view needle,
                   std::chrono::milliseconds timeout, std::size_t count = 1);

  TempDir dir_;
  std::string binary_;
  pid_t pid_ = -1;
  int stdoutPipe_ = -1;
  int stderrPipe_ = -1;
  std::optional<int> status_;  // set once reaped
  bool signaled_ = false;
};

}  // namespace quorvia::testing
