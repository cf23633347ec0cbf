// The Debian package of this build tree, unpacked into a scratch root as dpkg would place it:
// its migration script readies an empty database, its server answers against it, its settings
// file lists every documented setting, and its unit passes systemd's own check.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/testing.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kSourceDir = QUORVIA_SOURCE_DIR;
const fs::path kPackageDir = QUORVIA_PACKAGE_DIR;
// Where the package puts things, under its root.
const fs::path kBinary = "usr/bin/quorvia-api";
const fs::path kMigrate = "usr/share/quorvia-api/scripts/migrate";
const fs::path kSettings = "etc/quorvia-api/quorvia-api.env";
const fs::path kSettingsExample = "usr/share/quorvia-api/quorvia-api.env.example";
const fs::path kUnit = "usr/lib/systemd/system/quorvia-api.service";
// The server's grace period for a graceful shutdown.
constexpr int kShutdownGraceSeconds = 20;
constexpr auto kToolTimeout = 120s;
// The sanitized server of the debug build takes a while to start on a loaded machine.
constexpr auto kStartTimeout = 30s;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    result.push_back(line);
  return result;
}

// A program's exit status and output; status -1 when it did not end in time.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

ToolRun runTool(const std::string& program, const std::vector<std::string>& args) {
  ServerProcess tool(Environment{}, program, args);
  ToolRun run;
  run.status = tool.waitExit(kToolTimeout).value_or(-1);
  run.out = tool.stdoutText();
  run.err = tool.stderrText();
  return run;
}

// The full path of a program on this process's PATH; empty when there is none.
fs::path onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0)
      return fs::path(dir) / program;
  return {};
}

// A setting as the settings file presents it: "default V" for a commented line #NAME=V,
// "required" for an empty NAME= whose comment says so, "set V" for any other NAME=V.
std::map<std::string, std::string> settingsOfFile(const std::string& text) {
  static const std::regex entry(R"((#?)([A-Z][A-Z0-9_]*)=(.*))");
  std::map<std::string, std::string> settings;
  bool requiredSaid = false;
  for (const std::string& line : lines(text)) {
    std::smatch m;
    if (std::regex_match(line, m, entry)) {
      const std::string value = m[3];
      settings[m[2]] = m[1] == "#"                     ? "default " + value
                       : value.empty() && requiredSaid ? "required"
                                                       : "set " + value;
      requiredSaid = false;
    } else if (line.starts_with("# Required.")) {
      requiredSaid = true;
    } else if (!line.starts_with("#")) {
      requiredSaid = false;
    }
  }
  return settings;
}

// The table of README.md's section "Settings" in the same form: a default `V` or "empty", or
// "required".
std::map<std::string, std::string> settingsOfReadme() {
  static const std::regex row(R"(\| ([A-Z][A-Z0-9_]*) \| ([^|]*) \|.*)");
  static const std::regex quoted(R"(`([^`]*)`)");
  std::map<std::string, std::string> settings;
  bool inSettings = false;
  for (const std::string& line : lines(readFile(kSourceDir / "README.md"))) {
    if (line.starts_with("## "))
      inSettings = line == "## Settings";
    std::smatch m;
    if (!inSettings || !std::regex_match(line, m, row))
      continue;
    const std::string cell = m[2];
    std::smatch value;
    settings[m[1]] = cell == "required"                      ? "required"
                     : cell == "empty"                       ? "default "
                     : std::regex_match(cell, value, quoted) ? "default " + value[1].str()
                                                             : "unreadable default: " + cell;
  }
  return settings;
}

class InstalledPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    std::vector<fs::path> debs;
    for (const auto& entry : fs::directory_iterator(kPackageDir))
      if (entry.path().extension() == ".deb")
        debs.push_back(entry.path());
    ASSERT_EQ(debs.size(), 1u) << "expected the one package in " << kPackageDir;
    deb_ = debs.front();
    const ToolRun unpack = runTool("/usr/bin/dpkg-deb", {"-x", deb_.string(), root().string()});
    ASSERT_EQ(unpack.status, 0) << unpack.err;
  }

  const fs::path& root() const { return root_.path(); }

  TempDir root_;
  fs::path deb_;
};

TEST_F(InstalledPackage, ServerAnswersAfterTheInstalledScriptMigratedItsDatabase) {
  TestDatabase db(TestDatabase::Schema::empty);
  ASSERT_TRUE(db.ok());
  const ToolRun migrate = runTool((root() / kMigrate).string(), {db.url()});
  ASSERT_EQ(migrate.status, 0) << migrate.err;
  std::vector<std::string> expected;
  for (const auto& entry : fs::directory_iterator(kSourceDir / "migrations"))
    if (entry.path().extension() == ".sql")
      expected.push_back("applied " + entry.path().filename().string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines(migrate.out), expected);

  // The settings as systemd would hand them over once the required ones are filled in, every
  // default spelled out.
  Environment env;
  for (const auto& [name, setting] : settingsOfFile(readFile(root() / kSettings)))
    if (setting.starts_with("default "))
      env[name] = setting.substr(8);
  const int port = freeTcpPort();
  env["ADDR"] = "127.0.0.1:" + std::to_string(port);
  env["DB_ADDR"] = db.url();
  env["BASIC_AUTH_PASSWORD"] = "metrics-password";
  env["AUTH_TOKEN_SECRET"] = "token-secret";
  ServerProcess server(env, (root() / kBinary).string());
  ASSERT_TRUE(server.waitForPort(port, kStartTimeout)) << server.stderrText();
  const HttpResponse health = request(port, "GET", "/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find(R"("status":"ok")"), std::string::npos) << health.body;
  server.sendSignal(SIGTERM);
  EXPECT_EQ(server.waitExit(kStartTimeout), 0) << server.describeExit();
}

TEST_F(InstalledPackage, DeclaresItsLibrariesAndKeepsTheSettingsFileSecretAndEditable) {
  // dpkg-shlibdeps names the packages of the libraries that the binary links.
  const ToolRun depends = runTool("/usr/bin/dpkg-deb", {"-f", deb_.string(), "Depends"});
  ASSERT_EQ(depends.status, 0) << depends.err;
  for (const char* library : {"libpq5", "libhiredis", "libcurl4", "libssl3", "libc6"})
    EXPECT_NE(depends.out.find(library), std::string::npos) << library << " in " << depends.out;

  struct stat info {};
  ASSERT_EQ(::stat((root() / kSettings).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the settings file holds secrets";
  EXPECT_EQ(readFile(root() / kSettings), readFile(root() / kSettingsExample));

  // dpkg keeps an edited settings file on upgrades only when it is a conffile.
  TempDir control;
  ASSERT_EQ(runTool("/usr/bin/dpkg-deb", {"-e", deb_.string(), control.path().string()}).status, 0);
  EXPECT_EQ(lines(readFile(control.path() / "conffiles")),
            std::vector<std::string>{"/" + kSettings.string()});
}

TEST_F(InstalledPackage, SettingsFileListsEveryDocumentedSettingWithItsDefault) {
  const auto documented = settingsOfReadme();
  ASSERT_FALSE(documented.empty()) << "no settings table in README.md";
  EXPECT_EQ(settingsOfFile(readFile(root() / kSettings)), documented);
}

TEST_F(InstalledPackage, UnitRunsTheInstalledServerAndPassesSystemdsCheck) {
  const std::string unit = readFile(root() / kUnit);
  const auto value = [&unit](const std::string& key) {
    std::smatch m;
    return std::regex_search(unit, m, std::regex("(^|\n)" + key + "=([^\n]*)")) ? m[2].str()
                                                                                : std::string();
  };
  EXPECT_EQ(value("ExecStart"), "/" + kBinary.string());
  EXPECT_EQ(value("EnvironmentFile"), "/" + kSettings.string());
  // systemd must not kill the server before its graceful shutdown has had its time.
  EXPECT_GT(std::atoi(value("TimeoutStopSec").c_str()), kShutdownGraceSeconds) << unit;

  const fs::path analyze = onPath("systemd-analyze");
  if (analyze.empty())
    GTEST_SKIP() << "systemd-analyze is not installed; the unit was not verified";
  // The check wants the binary where the unit names it, so a copy points into the root.
  TempDir dir;
  const fs::path copy = dir.path() / "quorvia-api.service";
  std::ofstream(copy) << std::regex_replace(unit, std::regex("\nExecStart=/"),
                                            "\nExecStart=" + root().string() + "/");
  const ToolRun verify = runTool(analyze.string(), {"verify", copy.string()});
  EXPECT_EQ(verify.status, 0) << verify.err;
  // Unknown keys and unreadable values are only warned about.
  EXPECT_EQ(verify.out + verify.err, "");
}

}  // namespace
}  // namespace quorvia::testing
