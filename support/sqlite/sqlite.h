// SQLite databases of this and other programs, through SQLite itself: a
// connection, its prepared statements with bound parameters, identifiers
// quoted for SQL, and the write transaction every change runs in.
//
// Every connection refuses a database reached through a link (NOFOLLOW),
// opens only a database whose file and journals are regular files (a FIFO
// in their place is refused at once, never waited on: "<path>: not a
// regular file"), never creates a missing file, is opened without the per-connection mutex
// (one thread uses it at a time) and waits up to kBusyTimeout on a database
// that another connection holds. Text that came from a file is only ever
// bound as a parameter, never placed in SQL.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velk/base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velk::sqlite {

inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

enum class OpenMode {
  ReadOnly,   // SQLITE_OPEN_READONLY
  ReadWrite,  // SQLITE_OPEN_READWRITE, the file must exist
};

// `name` as an SQL identifier: enclosed in double quotes, each double quote
// inside doubled.
std::string quote_identifier(std::string_view name);

class Statement;

class Connection {
 public:
  // The open database, or SQLite's error text ("unable to open database
  // file", ...).
  static Result<Connection> open(const std::filesystem::path& path, OpenMode mode);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements that take no parameters and return no rows
  // worth reading. The error is SQLite's text.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // SQLite's text of the last failure on this connection.
  std::string last_error() const;
  // Closes now (the destructor does it otherwise); the files are released
  // once this returns.
  void close();
  bool is_open() const { return db_ != nullptr; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...). The text is copied.
  Status bind_text(int index, std::string_view text);
  Status bind_int64(int index, std::int64_t value);
  // True when a row is ready to read, false when the statement is done.
  Result<bool> step();
  // Columns of the current row, numbered from 0.
  std::int64_t column_int64(int column) const;
  std::string column_text(int column) const;
  // Ready to run again with the same bindings.
  void reset();

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One write transaction, begun with BEGIN IMMEDIATE (so that the write lock
// is taken first, waiting out the busy timeout). It is rolled back unless
// commit() succeeded.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  // Begun with BEGIN EXCLUSIVE instead: no other connection may even read
  // the database until it ends (in WAL mode the same as begin), so that a
  // caller that holds it knows that nobody else has the database open for
  // work.
  static Result<Transaction> begin_exclusive(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  void rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_ = nullptr;
};

// The first row's first column of `sql` as an integer; nothing when the
// statement fails or gives no row.
std::optional<std::int64_t> query_int64(Connection& connection, std::string_view sql);

}  // namespace velk::sqlite
