/*
 * Runs a private redis-server as a child process and lets a test crash it, suspend it and resume
 * it. The port is picked once at construction, so each start uses the same address. A start must
 * come first: the other calls assert that a process exists, and kill drops it again.
 */
#include "support/own_redis.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "support/tcp.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
constexpr auto kExitTimeout = 20s;

}  // namespace

OwnRedis::OwnRedis(std::vector<std::string> extraArgs)
    : port_(freeTcpPort()), extraArgs_(std::move(extraArgs)) {}

void OwnRedis::start() {
  std::vector<std::string> args = {
      "--port", std::to_string(port_), "--bind", "127.0.0.1",   "--save",
      "",       "--appendonly",        "no",     "--daemonize", "no"};
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  process_ = std::make_unique<ServerProcess>(Environment{}, "/usr/bin/redis-server", args);
  ASSERT_TRUE(process_->started());
  ASSERT_TRUE(process_->waitForPort(port_, kStartTimeout)) << process_->stdoutText();
}

void OwnRedis::kill() {
  ASSERT_TRUE(process_);
  process_->sendSignal(SIGKILL);
  // Waiting for the end first means the old server no longer holds the port when start is called
  // again.
  ASSERT_TRUE(process_->waitExit(kExitTimeout).has_value());
  process_.reset();
}

void OwnRedis::freeze() {
  ASSERT_TRUE(process_);
  ASSERT_TRUE(process_->sendSignal(SIGSTOP));
}

void OwnRedis::thaw() {
  ASSERT_TRUE(process_);
  ASSERT_TRUE(process_->sendSignal(SIGCONT));
}

}  // namespace quorvia::testing
