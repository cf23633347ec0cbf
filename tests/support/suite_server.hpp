#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "support/server_process.hpp"
#include "support/tcp.hpp"
#include "support/test_database.hpp"

namespace quorvia::testing {

// A fixture with one server and a database of its own for the whole suite, started before the
// suite's first test and stopped after its last. Suite is the deriving fixture; its static
// environment() gives the server's variables besides DB_ADDR and ADDR, which this sets.
template <class Suite>
class SuiteServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TestDatabase();
    port_ = freeTcpPort();
    Environment env = Suite::environment();
    env["DB_ADDR"] = db_->url();
    env["ADDR"] = "127.0.0.1:" + std::to_string(port_);
    server_ = new ServerProcess(std::move(env));
    ready_ = server_->waitForPort(port_, std::chrono::seconds(20));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete db_;
    server_ = nullptr;
    db_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << server_->stderrText(); }

  static int port() { return port_; }
  static ServerProcess& server() { return *server_; }

 private:
  static inline TestDatabase* db_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
  static inline int port_ = 0;
  static inline bool ready_ = false;
};

}  // namespace quorvia::testing
