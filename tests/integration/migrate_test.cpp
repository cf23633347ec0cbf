// scripts/migrate against real databases: runs of several instances at once apply each file
// exactly once, and a failing file leaves nothing of itself behind and stops the run.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/sql_session.hpp"
#include "support/testing.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

const std::string kMigrate = std::string(QUORVIA_SOURCE_DIR) + "/scripts/migrate";
const std::filesystem::path kMigrations = std::filesystem::path(QUORVIA_SOURCE_DIR) / "migrations";
// The advisory lock that the script holds for its whole run (see its header).
constexpr const char* kLockKey = "7643695660380172356";
constexpr auto kRunTimeout = 120s;

// A run of the script against url; migrationsDir replaces the project's folder when not empty.
std::unique_ptr<ServerProcess> startMigrate(const std::string& url,
                                            const std::filesystem::path& migrationsDir = {}) {
  Environment env;
  if (!migrationsDir.empty())
    env["QUORVIA_MIGRATIONS_DIR"] = migrationsDir.string();
  return std::make_unique<ServerProcess>(env, kMigrate, std::vector<std::string>{url});
}

// The names of the "applied NAME" lines of a run's output.
std::vector<std::string> appliedNames(const std::string& output) {
  std::vector<std::string> names;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("applied "))
      names.push_back(line.substr(8));
  return names;
}

std::vector<std::string> recordedVersions(TestDatabase& db) {
  std::vector<std::string> versions;
  for (const Row& row : db.query("SELECT version FROM schema_migrations ORDER BY version"))
    versions.push_back(row.at(0).value_or("NULL"));
  return versions;
}

void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file) << text;
}

TEST(Migrate, ConcurrentRunsOnAnEmptyDatabaseApplyEachFileOnce) {
  TestDatabase db(TestDatabase::Schema::empty);
  ASSERT_TRUE(db.ok());
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(kMigrations))
    if (entry.path().extension() == ".sql")
      files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  // The test holds the lock until all three runs wait for it, so they really overlap.
  SqlSession holder(db.url());
  ASSERT_TRUE(holder.exec(std::string("SELECT pg_advisory_lock(") + kLockKey + ")"));
  std::vector<std::unique_ptr<ServerProcess>> runs;
  for (int i = 0; i < 3; ++i)
    runs.push_back(startMigrate(db.url()));
  SqlSession watcher(db.url());
  const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
  std::string waiting;
  while (std::chrono::steady_clock::now() < deadline) {
    waiting = watcher
                  .queryValue(
                      "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = "
                      "l.database WHERE l.locktype = 'advisory' AND NOT l.granted AND "
                      "d.datname = current_database()")
                  .value_or("");
    if (waiting == "3")
      break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(waiting, "3") << "the runs did not all wait for the migration lock";
  ASSERT_TRUE(holder.exec(std::string("SELECT pg_advisory_unlock(") + kLockKey + ")"));

  std::map<std::string, int> applied;
  for (auto& run : runs) {
    ASSERT_EQ(run->waitExit(kRunTimeout), 0) << run->describeExit() << ": " << run->stderrText();
    EXPECT_NE(run->stderrText().find("waiting"), std::string::npos) << run->stderrText();
    for (const std::string& name : appliedNames(run->stdoutText()))
      ++applied[name];
  }
  std::map<std::string, int> once;
  for (const std::string& name : files)
    once[name] = 1;
  EXPECT_EQ(applied, once);
  EXPECT_EQ(recordedVersions(db), files);
  EXPECT_EQ(db.queryValue("SELECT string_agg(name, ',' ORDER BY level) FROM roles"),
            "user,moderator,admin");
}

struct BrokenFileCase {
  std::string name;
  std::string text;  // of 0002_second.sql, whose first two statements succeed
  std::string messageHas;
  bool leavesNothing;  // false: what ran before the file's own COMMIT stays
};

TEST(Migrate, AFailingFileIsNotRecordedAndStopsTheRun) {
  const std::string twoStatements =
      "CREATE TABLE half_made (x int);\n"
      "INSERT INTO first_rows VALUES (2);\n";
  const std::vector<BrokenFileCase> cases = {
      {"a statement fails", twoStatements + "SELECT no_such_function();\n",
       "migration 0002_second.sql failed", true},
      {"the file commits on its own",
       twoStatements + "COMMIT;\nCREATE TABLE after_commit (x int);\n",
       "migration 0002_second.sql ended its transaction itself", false},
  };
  for (const BrokenFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db(TestDatabase::Schema::empty);
    ASSERT_TRUE(db.ok());
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    writeFile(dir.path() / "0001_first.sql",
              "CREATE TABLE first_rows (x int);\n"
              "INSERT INTO first_rows VALUES (1);\n");
    writeFile(dir.path() / "0002_second.sql", c.text);
    writeFile(dir.path() / "0003_third.sql", "CREATE TABLE third_rows (x int);\n");

    auto failing = startMigrate(db.url(), dir.path());
    ASSERT_EQ(failing->waitExit(kRunTimeout), 1) << failing->describeExit();
    EXPECT_NE(failing->stderrText().find(c.messageHas), std::string::npos) << failing->stderrText();
    EXPECT_EQ(appliedNames(failing->stdoutText()), std::vector<std::string>{"0001_first.sql"});
    EXPECT_EQ(recordedVersions(db), std::vector<std::string>{"0001_first.sql"});
    EXPECT_EQ(db.queryValue("SELECT to_regclass('third_rows')::text"), std::nullopt);
    if (!c.leavesNothing)
      continue;  // what the file committed is for a person to look at
    EXPECT_EQ(db.queryValue("SELECT count(*) FROM first_rows"), "1");
    EXPECT_EQ(db.queryValue("SELECT to_regclass('half_made')::text"), std::nullopt);

    // Once the file is mended, the next run applies it and the one after it, nothing else.
    writeFile(dir.path() / "0002_second.sql", twoStatements);
    auto mended = startMigrate(db.url(), dir.path());
    ASSERT_EQ(mended->waitExit(kRunTimeout), 0) << mended->stderrText();
    EXPECT_EQ(appliedNames(mended->stdoutText()),
              (std::vector<std::string>{"0002_second.sql", "0003_third.sql"}));
    EXPECT_EQ(recordedVersions(db),
              (std::vector<std::string>{"0001_first.sql", "0002_second.sql", "0003_third.sql"}));
    EXPECT_EQ(db.queryValue("SELECT count(*) FROM first_rows"), "2");
  }
}

}  // namespace
}  // namespace quorvia::testing
