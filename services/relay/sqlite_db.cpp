#include "services/relay/sqlite_db.h"

#include <pthread.h>
#include <sqlite3.h>

#include "services/http/log.h"
#include "services/http/server.h"
#include "services/relay/relay_store.h"

namespace maelstrand::relay {

Statement::Statement(SqliteDb& db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) !=
        SQLITE_OK) {
        db.fail("prepare");
    }
}

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK)
        db_.fail("bind");
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
        db_.fail("bind");
    }
    return *this;
}

Statement& Statement::bind_or_null(int index, const std::optional<std::string>& text) {
    if (text)
        return bind(index, std::string_view(*text));
    if (sqlite3_bind_null(statement_, index) != SQLITE_OK)
        db_.fail("bind");
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    db_.fail("step");
}

std::int64_t Statement::column_int(int column) const {
    return sqlite3_column_int64(statement_, column);
}

std::string Statement::column_text(int column) const {
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (!text)
        return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

void Statement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

SqliteDb::SqliteDb(const std::filesystem::path& path) {
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw StoreError("cannot open " + path.string() + ": " + message);
    }
    sqlite3_busy_timeout(db_, 5000);
}

SqliteDb::~SqliteDb() {
    sqlite3_close(db_);
}

void SqliteDb::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail("exec");
}

std::int64_t SqliteDb::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

void SqliteDb::fail(std::string_view what) const {
    throw StoreError("database " + std::string(what) + " failed: " + sqlite3_errmsg(db_));
}

Transaction::Transaction(SqliteDb& db) : db_(db) {
    db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (done_)
        return;
    try {
        db_.exec("ROLLBACK");
    } catch (const StoreError&) {
        // A failed statement may already have ended the transaction.
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

WalCheckpointer::WalCheckpointer(SqliteDb& writer, const std::filesystem::path& path,
                                 int wake_pages, int limit_pages,
                                 std::chrono::milliseconds interval)
    : writer_(writer),
      own_(path),
      wake_pages_(wake_pages),
      limit_pages_(limit_pages),
      interval_(interval) {
    // A connection learns that the database is in WAL mode only once it reads it; until then
    // a checkpoint through it does nothing.
    own_.exec("PRAGMA journal_mode");
    thread_ = std::jthread([this](std::stop_token stop) {
        // The store opens before the server that takes SIGINT and SIGTERM on a thread of its
        // choosing; delivered here, they would end the process without its clean shutdown.
        const sigset_t shutdown_signals = http::shutdown_signals();
        pthread_sigmask(SIG_BLOCK, &shutdown_signals, nullptr);
        try {
            run(stop);
        } catch (const std::exception& e) {
            // The commits copy the log themselves at the limit; the relay goes on.
            http::log_line(std::string("store: checkpoint thread ended: ") + e.what());
        }
    });
    // Takes the place of SQLite's own checkpoint after each commit.
    sqlite3_wal_hook(writer_.handle(), &WalCheckpointer::on_commit, this);
}

WalCheckpointer::~WalCheckpointer() {
    sqlite3_wal_hook(writer_.handle(), nullptr, nullptr);
    // The jthread asks the thread to stop, which ends its wait, and joins it.
}

int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* name, int pages) {
    auto& checkpointer = *static_cast<WalCheckpointer*>(self);
    if (pages >= checkpointer.limit_pages_) {
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= checkpointer.wake_pages_) {
        {
            std::lock_guard lock(checkpointer.mutex_);
            checkpointer.due_ = true;
        }
        checkpointer.wake_.notify_one();
    }
    return SQLITE_OK;
}

void WalCheckpointer::run(const std::stop_token& stop) {
    bool logged = false;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, stop, interval_, [this] { return due_; });
            due_ = false;
        }
        if (stop.stop_requested())
            return;
        // Busy only while the committing connection checkpoints itself: nothing is left then.
        int rc = sqlite3_wal_checkpoint_v2(own_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                           nullptr, nullptr);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY && !logged) {
            // Once: the commits copy the log themselves at the limit, so nothing is lost.
            http::log_line(std::string("store: checkpoint failed: ") +
                           sqlite3_errmsg(own_.handle()));
            logged = true;
        }
    }
}

}  // namespace maelstrand::relay
