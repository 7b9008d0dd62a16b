/*
 * Wraps SQLite's handles in move-only owners that report failures as error text. A Connection runs
 * whole scripts or prepares a Statement, which is bound, stepped and then read column by column. A
 * Transaction only points at its Connection, so that object must stay in place and outlive it. A
 * move leaves a null handle behind, which lets the destructors run on moved-from objects without
 * effect.
 */
#include "support/sqlite/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

#include "velk/base/paths.h"
#include "velk/platform/file_ops.h"

namespace velk::sqlite {

std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (const char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace {

// These codes mean that something of the wrong kind sits at the path. Other failures, a missing
// file among them, pass this check.
bool not_regular(const std::error_code& ec) {
  return ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::is_a_directory ||
         ec == std::errc::invalid_argument;
}

// SQLite opens the database and the journals beside it by name, and such an
// open waits for ever on a FIFO: each is looked at first through a handle
// that cannot wait, and anything there that is not a regular file (a link
// included) refuses the database. What is missing is left to SQLite.
Status regular_files_only(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::path file = path;
    // The suffix is added to the whole file name and replaces no extension: a.sqlite gives
    // a.sqlite-wal.
    file += suffix;
    if (not_regular(platform::open_regular_for_read(file, platform::LinkAtPath::Refuse).error)) {
      return err(path_utf8(file) + ": not a regular file");
    }
  }
  return {};
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  if (Status s = regular_files_only(path); !s) return err(s.error());
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  // Neither mode adds SQLITE_OPEN_CREATE, which is why a missing file fails to open instead of
  // appearing empty.
  flags |= mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  sqlite3* db = nullptr;
  const std::string name = path_utf8(path);
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails, and it must still be closed.
    // The text is copied first because it belongs to that handle.
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return err(std::move(text));
  }
  sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test a self-move would close the handle it is meant to keep.
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // The member is cleared as it is handed over, so a later close() or the destructor does nothing.
  // While statements are still unfinalised, sqlite3_close_v2 puts off the real close until the
  // last one goes, so destroy them first.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

std::string Connection::last_error() const {
  return db_ != nullptr ? std::string(sqlite3_errmsg(db_)) : std::string("database is closed");
}

Status Connection::exec(std::string_view sql) {
  if (db_ == nullptr) return err(last_error());
  // A string_view need not end in a NUL, which sqlite3_exec relies on to find the end.
  const std::string text(sql);
  char* message = nullptr;
  // Execution stops at the first failing statement; those before it keep their effect unless a
  // surrounding transaction is rolled back.
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string error = message != nullptr ? std::string(message) : last_error();
  sqlite3_free(message);
  return err(std::move(error));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return err(last_error());
  // The length is passed as an int, and a negative one would tell SQLite to read on to a NUL.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return err("statement too long");
  sqlite3_stmt* stmt = nullptr;
  // Just the first statement is compiled: of "SELECT 1; SELECT 2" the second is silently ignored.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return err(last_error());
  }
  // SQLite reports success with no statement when the text holds nothing but blanks or comments.
  if (stmt == nullptr) return err("empty statement");
  return Statement(db_, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::bind_text(int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return err("parameter too long");
  // Once a statement has been stepped, SQLite refuses new bindings until reset().
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return err(std::string(sqlite3_errmsg(db_)));
  }
  return {};
}

Status Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return err(std::string(sqlite3_errmsg(db_)));
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(std::string(sqlite3_errmsg(db_)));
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::column_text(int column) const {
  // The text is fetched before its size because the fetch may convert the value, and the size must
  // be that of the converted form. A NULL column and an empty text both come back as an empty
  // string.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// The result is dropped because it only repeats the error of the last step, which step() has
// already returned.
void Statement::reset() { sqlite3_reset(stmt_); }

Result<Transaction> Transaction::begin(Connection& connection) {
  if (Status s = connection.exec("BEGIN IMMEDIATE"); !s) return err(s.error());
  return Transaction(connection);
}

Result<Transaction> Transaction::begin_exclusive(Connection& connection) {
  if (Status s = connection.exec("BEGIN EXCLUSIVE"); !s) return err(s.error());
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (connection_ == nullptr) return err("no transaction is open");
  Status s = connection_->exec("COMMIT");
  // After a failed commit the connection is kept, so the caller can try again and the destructor
  // still rolls back.
  if (s) connection_ = nullptr;
  return s;
}

void Transaction::rollback() {
  // A null pointer means committed, rolled back or moved from. The ROLLBACK result below is
  // ignored since SQLite may already have ended the transaction itself after a serious error.
  if (connection_ == nullptr) return;
  (void)connection_->exec("ROLLBACK");
  connection_ = nullptr;
}

std::optional<std::int64_t> query_int64(Connection& connection, std::string_view sql) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  // A NULL in the column reads as 0, not as nothing.
  return stmt->column_int64(0);
}

}  // namespace velk::sqlite
