// `make help` lists every target of the Makefile, each with its summary.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/files.hpp"
#include "support/server_process.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

TEST(MakeHelp, ListsEveryPhonyTargetWithItsSummary) {
  const std::string makefile = std::string(QUORVIA_SOURCE_DIR) + "/Makefile";
  std::set<std::string> targets;
  std::istringstream text(readFile(makefile));
  for (std::string line; std::getline(text, line);) {
    if (!line.starts_with(".PHONY:"))
      continue;
    // The prefix ".PHONY:" is seven characters long, so ".PHONY: build test" leaves " build test",
    // which the stream splits at blanks into two names.
    std::istringstream names(line.substr(7));
    for (std::string name; names >> name;)
      targets.insert(name);
  }
  // Guards the comparison at the end: two empty sets would be equal and prove nothing.
  ASSERT_GT(targets.size(), 5u) << "no .PHONY targets read from " << makefile;

  ServerProcess make(Environment{}, "/usr/bin/make",
                     {"--no-print-directory", "-s", "-f", makefile, "help"});
  ASSERT_EQ(make.waitExit(60s), 0) << make.describeExit() << make.stderrText();
  std::set<std::string> listed;
  // Takes two spaces, a lower-case name, then a summary. A target printed without a summary does
  // not match, so it is missing from listed and fails the test.
  static const std::regex entry(R"(^  ([a-z][a-z-]*) +(\S.*)$)");
  std::istringstream out(make.stdoutText());
  for (std::string line; std::getline(out, line);) {
    std::smatch m;
    if (std::regex_match(line, m, entry))
      listed.insert(m[1]);
  }
  // Equality works both ways: a listed name that is not phony fails too.
  EXPECT_EQ(listed, targets) << make.stdoutText();
}

}  // namespace
}  // namespace quorvia::testing
