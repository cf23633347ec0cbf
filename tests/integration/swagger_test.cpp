// The documentation route through the real binary: the API description, the page, its files,
// and the page rendered by headless Chromium.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/testing.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
constexpr auto kExitTimeout = 30s;
// Starting Chromium and rendering four pages; the script gives up on its own after 225 s.
constexpr auto kBrowserTimeout = 240s;
constexpr std::string_view kExternalURL = "api.quorvia.test:4443";

// The first executable of that name in a folder of PATH.
std::optional<std::filesystem::path> findOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty())
      continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

// Where the build installed the npm packages of package-lock.json.
std::filesystem::path buildNodeModules() {
  return std::filesystem::path(apiBinary()).parent_path() / "npm" / "node_modules";
}

// The server with the documentation route, on a port of its own.
class SwaggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.ok());
    server.emplace(Environment{{"DB_ADDR", db.url()},
                               {"BASIC_AUTH_PASSWORD", "metrics-password"},
                               {"AUTH_TOKEN_SECRET", "token-secret"},
                               {"ADDR", address},
                               {"EXTERNAL_URL", std::string(kExternalURL)}});
    ASSERT_TRUE(server->waitForPort(port, kStartTimeout)) << server->stderrText();
  }
  void TearDown() override {
    if (server && server->running()) {
      server->sendSignal(SIGTERM);
      EXPECT_EQ(server->waitExit(kExitTimeout), 0) << server->describeExit();
    }
  }

  TestDatabase db;
  int port = freeTcpPort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  std::optional<ServerProcess> server;
};

TEST_F(SwaggerTest, DocJsonDescribesTheApiWithTheConfiguredHost) {
  const auto reply = request(port, "GET", "/v1/swagger/doc.json");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");

  const auto parsed = parseJson(reply.body);
  ASSERT_TRUE(parsed && parsed->is_object()) << reply.body.substr(0, 200);
  const auto& doc = parsed->as_object();
  EXPECT_EQ(doc.at("swagger"), "2.0");
  EXPECT_EQ(doc.at("info").at("version"), "0.0.1");
  EXPECT_EQ(doc.at("info").at("title"), "Quorvia API Template");
  EXPECT_EQ(doc.at("host"), kExternalURL.data());
  EXPECT_EQ(doc.at("basePath"), "/v1");
  EXPECT_EQ(doc.at("schemes"), boost::json::array());
  const auto& paths = doc.at("paths").as_object();
  EXPECT_EQ(paths.at("/posts/{id}").at("get").at("summary"), "Fetches a Post");
  EXPECT_EQ(paths.at("/authentication/register").at("post").at("summary"), "Register a new User");
  EXPECT_TRUE(doc.at("definitions").as_object().contains("store.User"));

  // The page asks for the listen address followed by /swagger/doc.json relative to its own
  // folder; that reaches the same document.
  const auto relative = request(port, "GET", "/v1/swagger/" + address + "/swagger/doc.json");
  EXPECT_EQ(relative.status, 200);
  EXPECT_EQ(relative.body, reply.body);
}

TEST_F(SwaggerTest, PageFilesAndRedirect) {
  const auto page = request(port, "GET", "/v1/swagger/index.html");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("url: \"" + address + "/swagger/doc.json\""), std::string::npos)
      << page.body;

  struct FileCase {
    std::string name;
    std::string contentType;
    std::string_view startsWith;
  };
  for (const auto& c : {FileCase{"swagger-ui.css", "text/css; charset=utf-8", ".swagger-ui"},
                        FileCase{"swagger-ui-bundle.js", "application/javascript", ""},
                        FileCase{"favicon-32x32.png", "image/png", "\x89PNG"}}) {
    SCOPED_TRACE(c.name);
    const auto file = request(port, "GET", "/v1/swagger/" + c.name);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.header("Content-Type"), c.contentType);
    EXPECT_GT(file.body.size(), 100u);
    EXPECT_TRUE(file.body.starts_with(c.startsWith)) << file.body.substr(0, 40);
  }

  const auto missing = request(port, "GET", "/v1/swagger/no-such-file.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  const auto folder = request(port, "GET", "/v1/swagger/");
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.header("Location"), "/v1/swagger/index.html");

  // The route accepts GET only.
  const auto post = request(port, "POST", "/v1/swagger/doc.json", "{}");
  EXPECT_EQ(post.status, 405);
}

// The description as served, checked by a real Swagger 2.0 validator from npm (installed by the
// build next to the server binary).
TEST_F(SwaggerTest, DescriptionIsValidSwagger2) {
  const auto node = findOnPath("node");
  ASSERT_TRUE(node) << "node is not on PATH; scripts/install-deps installs it";
  const auto nodeModules = buildNodeModules();
  ASSERT_TRUE(std::filesystem::exists(nodeModules / "@apidevtools" / "swagger-parser"))
      << nodeModules << " has no @apidevtools/swagger-parser; the build installs it";

  ServerProcess validator(Environment{{"NODE_PATH", nodeModules.string()}}, node->string(),
                          {std::string(QUORVIA_SOURCE_DIR) + "/tests/e2e/validate_description.mjs",
                           "http://" + address + "/v1/swagger/doc.json"});
  const auto status = validator.waitExit(kExitTimeout);
  ASSERT_TRUE(status) << "the validator did not finish";
  EXPECT_EQ(*status, 0) << validator.describeExit() << "\n"
                        << validator.stdoutText() << validator.stderrText();
}

// Whether [::1]:port accepts a connection within timeout (waitForPort asks 127.0.0.1 only).
bool ipv6LoopbackAcceptsWithin(int port, std::chrono::milliseconds timeout) {
  const auto giveUp = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
      ::close(fd);
    if (connected)
      return true;
    if (std::chrono::steady_clock::now() >= giveUp)
      return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The page in a real browser: headless Chromium driven by playwright-core (installed by the
// build next to the server binary) loads it from the server and must list the operations. The
// page loads the description from an address made of ADDR, so every form that ADDR takes gets
// a server of its own (EXTERNAL_URL in the same form), all checked in one browser run.
TEST_F(SwaggerTest, PageRendersTheOperationsInChromium) {
  const auto node = findOnPath("node");
  ASSERT_TRUE(node) << "node is not on PATH; scripts/install-deps installs it";
  ASSERT_TRUE(findOnPath("chromium"))
      << "chromium is not on PATH; scripts/install-deps installs it";
  const auto nodeModules = buildNodeModules();
  ASSERT_TRUE(std::filesystem::exists(nodeModules / "playwright-core"))
      << nodeModules << " has no playwright-core; the build installs it";

  struct AddressForm {
    std::string host;      // ADDR's host part
    std::string pageHost;  // where the browser finds the server
  };
  std::vector<std::string> pages = {"http://" + address + "/v1/swagger/index.html"};
  std::vector<std::unique_ptr<ServerProcess>> others;
  for (const auto& form : {AddressForm{"", "127.0.0.1"}, AddressForm{"localhost", "localhost"},
                           AddressForm{"[::1]", "[::1]"}}) {
    const int formPort = freeTcpPort();
    const std::string formAddress = form.host + ":" + std::to_string(formPort);
    SCOPED_TRACE(formAddress);
    others.push_back(
        std::make_unique<ServerProcess>(Environment{{"DB_ADDR", db.url()},
                                                    {"BASIC_AUTH_PASSWORD", "metrics-password"},
                                                    {"AUTH_TOKEN_SECRET", "token-secret"},
                                                    {"ADDR", formAddress},
                                                    {"EXTERNAL_URL", formAddress}}));
    const bool listening = form.host == "[::1]"
                               ? ipv6LoopbackAcceptsWithin(formPort, kStartTimeout)
                               : others.back()->waitForPort(formPort, kStartTimeout);
    ASSERT_TRUE(listening) << others.back()->stderrText();
    pages.push_back("http://" + form.pageHost + ":" + std::to_string(formPort) +
                    "/v1/swagger/index.html");
  }

  Environment env{{"NODE_PATH", nodeModules.string()}};
  if (const char* home = std::getenv("HOME"))
    env["HOME"] = home;
  std::vector<std::string> args = {std::string(QUORVIA_SOURCE_DIR) + "/tests/e2e/swagger_page.mjs"};
  args.insert(args.end(), pages.begin(), pages.end());
  ServerProcess browser(env, node->string(), args);
  const auto status = browser.waitExit(kBrowserTimeout);
  ASSERT_TRUE(status) << "the browser test did not finish";
  EXPECT_EQ(*status, 0) << browser.describeExit() << "\n"
                        << browser.stdoutText() << browser.stderrText();

  for (auto& other : others) {
    other->sendSignal(SIGTERM);
    EXPECT_EQ(other->waitExit(kExitTimeout), 0) << other->describeExit();
  }
}

}  // namespace
}  // namespace quorvia::testing
