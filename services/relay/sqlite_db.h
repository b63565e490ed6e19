// A small RAII layer over the SQLite C API: one connection, prepared statements and
// transactions. Values are always bound as parameters, never spliced into SQL text.
//
// Threading: a connection and its statements belong to one thread at a time; the store that
// owns them serializes access with its own mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace maelstrand::relay {

class SqliteDb;

class Statement {
  public:
    Statement(SqliteDb& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind_or_null(int index, const std::optional<std::string>& text);
    // True while a row is ready; false when done. Throws StoreError on failure.
    bool step();
    // Runs a statement that returns no rows.
    void run() { step(); }
    std::int64_t column_int(int column) const;
    std::string column_text(int column) const;
    // Ready for the next use: bindings cleared, any read finished.
    void reset();

  private:
    SqliteDb& db_;
    sqlite3_stmt* statement_ = nullptr;
};

// Resets a statement when its use ends on any path, so no read stays open.
class StatementUse {
  public:
    explicit StatementUse(Statement& statement) : statement_(statement) {}
    ~StatementUse() { statement_.reset(); }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    Statement* operator->() { return &statement_; }

  private:
    Statement& statement_;
};

class SqliteDb {
  public:
    explicit SqliteDb(const std::filesystem::path& path);
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    // Runs SQL without parameters (schema, pragmas, transaction control).
    void exec(const char* sql);
    std::int64_t last_insert_rowid() const;
    [[noreturn]] void fail(std::string_view what) const;
    sqlite3* handle() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE now; ROLLBACK on destruction unless committed.
class Transaction {
  public:
    explicit Transaction(SqliteDb& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

  private:
    SqliteDb& db_;
    bool done_ = false;
};

}  // namespace maelstrand::relay
