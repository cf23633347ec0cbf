// The Debian package of this build tree, unpacked into a scratch root as dpkg would place it:
// its migration script readies an empty database, its server answers against it, its settings
// file lists every documented setting, its documents are in place, and its unit passes
// systemd's own check and security review. The package of the release build, the one that is
// shipped, passes lintian and hardening-check.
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
const fs::path kReleasePackageDir = QUORVIA_RELEASE_PACKAGE_DIR;
// Where the package puts things, under its root.
const fs::path kBinary = "usr/bin/quorvia-api";
const fs::path kMigrate = "usr/share/quorvia-api/scripts/migrate";
const fs::path kSettings = "etc/quorvia-api/quorvia-api.env";
const fs::path kSettingsExample = "usr/share/quorvia-api/quorvia-api.env.example";
const fs::path kUnit = "usr/lib/systemd/system/quorvia-api.service";
const fs::path kDocDir = "usr/share/doc/quorvia-api";
const fs::path kManualPage = "usr/share/man/man1/quorvia-api.1.gz";
const fs::path kLintianOverrides = "usr/share/lintian/overrides/quorvia-api";
// The most that `systemd-analyze security` may find the unit exposed (0 to 10, lower is safer).
constexpr double kMostExposure = 2.5;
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

// The program's full path, failing the test when install-deps has not put it there.
fs::path requiredTool(const std::string& program, const std::string& package) {
  const fs::path path = onPath(program);
  EXPECT_FALSE(path.empty()) << program << " is not installed; scripts/install-deps installs "
                             << package;
  return path;
}

class InstalledPackage : public ::testing::Test {
 protected:
  virtual const fs::path& packageDir() const { return kPackageDir; }

  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    std::vector<fs::path> debs;
    for (const auto& entry : fs::directory_iterator(packageDir()))
      if (entry.path().extension() == ".deb")
        debs.push_back(entry.path());
    ASSERT_EQ(debs.size(), 1u) << "expected the one package in " << packageDir();
    deb_ = debs.front();
    const ToolRun unpack = runTool("/usr/bin/dpkg-deb", {"-x", deb_.string(), root().string()});
    ASSERT_EQ(unpack.status, 0) << unpack.err;
  }

  const fs::path& root() const { return root_.path(); }

  // A field of the package's control file.
  std::string controlField(const std::string& field) const {
    const ToolRun run = runTool("/usr/bin/dpkg-deb", {"-f", deb_.string(), field});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out.substr(0, run.out.find('\n'));
  }

  // The unit as installed, with ExecStart pointing into the root, where systemd's checks look
  // for the binary; written into dir.
  fs::path unitForChecks(const TempDir& dir) const {
    const fs::path copy = dir.path() / "quorvia-api.service";
    std::ofstream(copy) << std::regex_replace(readFile(root() / kUnit), std::regex("\nExecStart=/"),
                                              "\nExecStart=" + root().string() + "/");
    return copy;
  }

  TempDir root_;
  fs::path deb_;
};

// The package of the release preset, as `make package` makes it.
class ReleasePackage : public InstalledPackage {
 protected:
  const fs::path& packageDir() const override { return kReleasePackageDir; }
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
  TempDir dir;
  const ToolRun verify = runTool(analyze.string(), {"verify", unitForChecks(dir).string()});
  EXPECT_EQ(verify.status, 0) << verify.err;
  // Unknown keys and unreadable values are only warned about.
  EXPECT_EQ(verify.out + verify.err, "");
}

// systemd's review of the unit's sandbox: a score of how exposed the service is, from 0 to 10.
TEST_F(InstalledPackage, UnitIsExposedLittleBySystemdsSecurityReview) {
  const fs::path analyze = requiredTool("systemd-analyze", "systemd");
  ASSERT_FALSE(analyze.empty());
  TempDir dir;
  const ToolRun review =
      runTool(analyze.string(), {"security", "--offline=true", unitForChecks(dir).string()});
  ASSERT_EQ(review.status, 0) << review.err;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(review.out, m, std::regex(R"(Overall exposure level for \S+: ([0-9.]+))")))
      << review.out << review.err;
  EXPECT_LE(std::stod(m[1].str()), kMostExposure) << review.out;
}

// Debian wants the licence and the changelog of every package beside it, the changelog in its
// own form and for the version the package carries, and a manual page for each program.
TEST_F(InstalledPackage, CarriesCopyrightChangelogAndManualPage) {
  const std::string copyright = readFile(root() / kDocDir / "copyright");
  EXPECT_TRUE(copyright.starts_with(
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
      << copyright.substr(0, 200);
  EXPECT_NE(copyright.find("\nLicense: Apache-2.0\n"), std::string::npos) << copyright;
  EXPECT_TRUE(fs::exists(root() / kDocDir / "swagger-ui-dist" / "NOTICE"));

  const std::string version = controlField("Version");
  ASSERT_FALSE(version.empty());
  const ToolRun unzipped =
      runTool("/bin/gzip", {"-dc", (root() / kDocDir / "changelog.gz").string()});
  ASSERT_EQ(unzipped.status, 0) << unzipped.err;
  TempDir dir;
  std::ofstream(dir.path() / "changelog") << unzipped.out;
  const ToolRun parsed = runTool("/usr/bin/dpkg-parsechangelog",
                                 {"-l", (dir.path() / "changelog").string(), "-S", "Version"});
  ASSERT_EQ(parsed.status, 0) << parsed.err << unzipped.out.substr(0, 500);
  EXPECT_EQ(parsed.out, version + "\n");

  const ToolRun page = runTool("/bin/gzip", {"-dc", (root() / kManualPage).string()});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_TRUE(page.out.starts_with(".TH QUORVIA-API 1 ")) << page.out.substr(0, 100);
  EXPECT_NE(page.out.find(version), std::string::npos) << "the page names its version";
}

// lintian, Debian's own review of a package: no error and no warning, and every override says
// why it is right.
TEST_F(ReleasePackage, LintianFindsNoErrorOrWarning) {
  const fs::path lintian = requiredTool("lintian", "lintian");
  ASSERT_FALSE(lintian.empty());
  const ToolRun review = runTool(
      lintian.string(), {"--fail-on", "error,warning", "--tag-display-limit", "0", deb_.string()});
  std::vector<std::string> findings;
  for (const std::string& line : lines(review.out))
    if (line.starts_with("E: ") || line.starts_with("W: "))
      findings.push_back(line);
  EXPECT_EQ(findings, std::vector<std::string>{}) << review.out << review.err;
  EXPECT_EQ(review.status, 0) << review.out << review.err;

  bool reasonGiven = false;
  for (const std::string& line : lines(readFile(root() / kLintianOverrides))) {
    if (line.starts_with("#")) {
      reasonGiven = true;
    } else if (!line.empty()) {
      EXPECT_TRUE(reasonGiven) << "no reason above the override " << line;
      reasonGiven = false;
    }
  }
}

// The shipped binary was built with Debian's hardening: PIE, stack protector, fortified libc
// calls, read-only relocations bound at start. Control-flow protection is not asked for: the
// C start-up files of Debian 12 (Scrt1.o, crti.o, crtn.o) carry no IBT/SHSTK property, so the
// linker marks no program of this release with it, whatever the compiler was told.
TEST_F(ReleasePackage, InstalledBinaryPassesHardeningCheck) {
  const fs::path check = requiredTool("hardening-check", "devscripts");
  ASSERT_FALSE(check.empty());
  const ToolRun run = runTool(check.string(), {"--nocfprotection", (root() / kBinary).string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const char* feature :
       {"Position Independent Executable: yes", "Stack protected: yes",
        "Fortify Source functions: yes", "Read-only relocations: yes", "Immediate binding: yes"})
    EXPECT_NE(run.out.find(feature), std::string::npos) << feature << " in\n" << run.out;
}

}  // namespace
}  // namespace quorvia::testing
