// A small RAII layer over the SQLite C API: one connection, prepared statements and
// transactions. Values are always bound as parameters, never spliced into SQL text.
//
// Threading: a connection and its statements belong to one thread at a time; the store that
// owns them serializes access with its own mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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
    Statement& operator*() { return statement_; }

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

// Copies a database's write-ahead log back into the database on a thread and a connection of
// its own, so that a commit never waits for a checkpoint and the disk flushes it ends with. A
// commit of `writer` wakes the thread once the log holds `wake_pages` pages, and the thread looks
// on its own every `interval`. Should the log reach `limit_pages` all the same (the thread could
// not keep up, or writes never paused long enough for a checkpoint to take in the whole log),
// the committing connection copies the log itself, as SQLite would by default, which bounds it.
//
// Threading: made and destroyed while no other thread uses `writer`; in between, commits of
// `writer` call into it from their own thread.
class WalCheckpointer {
  public:
    WalCheckpointer(SqliteDb& writer, const std::filesystem::path& path, int wake_pages,
                    int limit_pages, std::chrono::milliseconds interval);
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  private:
    static int on_commit(void* self, sqlite3* db, const char* name, int pages);
    void run(const std::stop_token& stop);

    SqliteDb& writer_;
    SqliteDb own_;
    const int wake_pages_;
    const int limit_pages_;
    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool due_ = false;     // guarded by mutex_
    std::jthread thread_;  // last: joined before the members it uses go
};

}  // namespace maelstrand::relay
