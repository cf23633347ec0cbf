// Byte strings read from real PostgreSQL results, in both of the server's output forms: the
// scanner reads the hex form itself and leaves the rest to libpq, with the same bytes either way.

#include <gtest/gtest.h>

#include <string>

#include "db/rows.hpp"
#include "support/pq_session.hpp"
#include "support/test_database.hpp"

namespace quorvia::db {
namespace {

// SQL literals of the values and the bytes each must come back as.
struct BytesCase {
  const char* literal;
  std::string bytes;
};

const BytesCase kCases[] = {
    {"''::bytea", ""},
    {"'\\x41'::bytea", "A"},
    {"'\\x00ff7f80'::bytea", std::string("\x00\xff\x7f\x80", 4)},
    {"'\\xDEADbeef'::bytea", "\xde\xad\xbe\xef"},
    {"convert_to('$2a$10$abcdefghijklmnopqrstuv', 'UTF8')", "$2a$10$abcdefghijklmnopqrstuv"},
    {"decode(repeat('5c', 3) || '00', 'hex')", std::string("\\\\\\\x00", 4)},
};

class RowScanBytes : public ::testing::TestWithParam<const char*> {
 protected:
  // Every case read in one row under bytea_output = GetParam().
  void expectEveryCase() {
    testing::TestDatabase db;
    ASSERT_TRUE(db.ok());
    std::string error;
    testing::PgConnPtr conn(testing::connectTo(db.url(), error));
    ASSERT_TRUE(conn) << error;
    ASSERT_TRUE(testing::execWithParams(conn.get(), std::string("SET bytea_output = ") + GetParam(),
                                        {}, error))
        << error;
    for (const BytesCase& c : kCases) {
      Rows rows(PQexec(conn.get(), (std::string("SELECT ") + c.literal).c_str()));
      ASSERT_EQ(rows.size(), 1) << c.literal;
      std::string out = "left over from before";
      const util::Error err = Row(rows, 0).scan(asBytes(out));
      EXPECT_FALSE(err) << c.literal << ": " << err.text();
      EXPECT_EQ(out, c.bytes) << c.literal;
    }
  }
};

TEST_P(RowScanBytes, GivesTheStoredBytes) {
  expectEveryCase();
}

INSTANTIATE_TEST_SUITE_P(OutputForms, RowScanBytes, ::testing::Values("hex", "escape"));

TEST(RowScanBytesNull, IsAnError) {
  testing::TestDatabase db;
  ASSERT_TRUE(db.ok());
  std::string error;
  testing::PgConnPtr conn(testing::connectTo(db.url(), error));
  ASSERT_TRUE(conn) << error;
  Rows rows(PQexec(conn.get(), "SELECT NULL::bytea AS hash"));
  ASSERT_EQ(rows.size(), 1);
  std::string out;
  const util::Error err = Row(rows, 0).scan(asBytes(out));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("NULL is not a byte string"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace quorvia::db
