/*
 * Exercises the SQLite layer against real database files in temporary folders. make_db builds a
 * file with a schema, and the tests then reopen it, often through a second connection, or work on
 * the returned one. The cases cover what may be opened, how text stays apart from SQL, and when
 * changes last. Refusals are mostly checked by their exact text, so a change in wording breaks
 * them.
 */
#include "support/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::sqlite {
namespace {

namespace fs = std::filesystem;

// Callers that ignore the returned connection close it at once, so the database is at rest before
// they open it again.
Connection make_db(const fs::path& path, std::string_view schema) {
  // The layer never creates a database: an empty file is one SQLite fills.
  velk::testing::write_file(path, "");
  auto c = Connection::open(path, OpenMode::ReadWrite);
  EXPECT_TRUE(c) << (c ? "" : c.error());
  EXPECT_TRUE(c->exec(schema));
  return std::move(*c);
}

// COUNT(*) gives a row even for an empty table, so -1 can only mean that the query failed.
std::int64_t count(Connection& c, std::string_view table) {
  return query_int64(c, "SELECT COUNT(*) FROM " + quote_identifier(table)).value_or(-1);
}

TEST(SqliteQuoting, IdentifiersAreQuotedWithInnerQuotesDoubled) {
  // In a"b the inner quote becomes two and the outer pair is added, so 3 characters become 6. The
  // last case stays a single identifier because its quote no longer ends the name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"urls", "\"urls\""}, {"", "\"\""}, {"a\"b", "\"a\"\"b\""}, {"x\"; DROP TABLE t; --", "\"x\"\"; DROP TABLE t; --\""}};
  for (const auto& [name, quoted] : cases) EXPECT_EQ(quote_identifier(name), quoted) << name;
}

TEST(SqliteOpen, AMissingFileIsNeverCreatedInEitherMode) {
  velk::testing::TempDir dir;
  const fs::path missing = dir.path() / "none.sqlite";
  for (const OpenMode mode : {OpenMode::ReadOnly, OpenMode::ReadWrite}) {
    auto c = Connection::open(missing, mode);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "unable to open database file");
    // The error alone would not show that no empty file was left behind.
    EXPECT_FALSE(fs::exists(missing));
  }
}

TEST(SqliteOpen, ADatabaseReachedThroughALinkIsRefused) {
  velk::testing::TempDir dir;
  make_db(dir.path() / "real.sqlite", "CREATE TABLE t(x)");
  fs::create_symlink(dir.path() / "real.sqlite", dir.path() / "link.sqlite");
  for (const OpenMode mode : {OpenMode::ReadOnly, OpenMode::ReadWrite}) {
    EXPECT_FALSE(Connection::open(dir.path() / "link.sqlite", mode));
  }
  // The same database opens under its real name, so the refusals above are due to the link alone.
  EXPECT_TRUE(Connection::open(dir.path() / "real.sqlite", OpenMode::ReadOnly));
}

// A FIFO in place of the database or of a journal beside it is refused at
// once: SQLite's own open would wait for a writer for ever.
TEST(SqliteOpen, AFifoInPlaceOfTheDatabaseOrAJournalIsRefusedWithoutWaiting) {
  velk::testing::TempDir dir;
  make_db(dir.path() / "db", "CREATE TABLE t(x)");
  ASSERT_EQ(::mkfifo((dir.path() / "History").c_str(), 0600), 0);
  for (const OpenMode mode : {OpenMode::ReadOnly, OpenMode::ReadWrite}) {
    auto c = Connection::open(dir.path() / "History", mode);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), (dir.path() / "History").string() + ": not a regular file");
  }
  // The database itself is sound here and opens in other tests; the journal name alone causes the
  // refusal.
  ASSERT_EQ(::mkfifo((dir.path() / "db-journal").c_str(), 0600), 0);
  auto c = Connection::open(dir.path() / "db", OpenMode::ReadOnly);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), (dir.path() / "db-journal").string() + ": not a regular file");
}

TEST(SqliteOpen, AReadOnlyConnectionCannotWrite) {
  velk::testing::TempDir dir;
  make_db(dir.path() / "db", "CREATE TABLE t(x); INSERT INTO t VALUES (1)");
  auto c = Connection::open(dir.path() / "db", OpenMode::ReadOnly);
  // Opening succeeds; it is the write that SQLite turns down, and the row is counted afterwards to
  // show that it survived.
  ASSERT_TRUE(c);
  const Status s = c->exec("DELETE FROM t");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "attempt to write a readonly database");
  EXPECT_EQ(count(*c, "t"), 1);
}

TEST(SqliteStatement, BoundTextStaysData) {
  velk::testing::TempDir dir;
  Connection c = make_db(dir.path() / "db", "CREATE TABLE t(name TEXT)");
  auto insert = c.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(insert);
  // Pasted into the SQL, this text would close the literal and drop the table.
  ASSERT_TRUE(insert->bind_text(1, "x'); DROP TABLE t; --"));
  // An INSERT yields no row, so the Result holds false; the assertion checks only that the step
  // did not fail.
  ASSERT_TRUE(insert->step());
  auto read = c.prepare("SELECT name FROM t WHERE name = ?1");
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->bind_text(1, "x'); DROP TABLE t; --"));
  auto row = read->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(read->column_text(0), "x'); DROP TABLE t; --");
  EXPECT_FALSE(c.prepare("SELEC nonsense"));
}

TEST(SqliteTransaction, ChangesStandOnlyAfterCommit) {
  velk::testing::TempDir dir;
  Connection c = make_db(dir.path() / "db", "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)");
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("DELETE FROM t"));
    // A connection sees its own uncommitted changes, hence 0 here and 2 again after the rollback.
    EXPECT_EQ(count(c, "t"), 0);
  }  // dropped without commit: rolled back
  EXPECT_EQ(count(c, "t"), 2);
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("DELETE FROM t"));
    // A successful commit makes the drop at the end of the block do nothing.
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(c, "t"), 0);
}

TEST(SqliteTransaction, ASecondWriterIsRefusedWhileOneHoldsTheLock) {
  velk::testing::TempDir dir;
  Connection first = make_db(dir.path() / "db", "PRAGMA journal_mode=WAL; CREATE TABLE t(x)");
  auto second = Connection::open(dir.path() / "db", OpenMode::ReadWrite);
  ASSERT_TRUE(second);
  // This replaces the 5000 ms set by open(), so the refusal comes at once instead of after the
  // full wait.
  ASSERT_TRUE(second->exec("PRAGMA busy_timeout = 0"));
  // The transaction must stay alive in this variable, since dropping it would roll back and free
  // the lock for the second writer.
  auto held = Transaction::begin(first);
  ASSERT_TRUE(held);
  auto refused = Transaction::begin(*second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "database is locked");
}

}  // namespace
}  // namespace velk::sqlite
