// The embedded RelayStore: messages, message counters and the chunk index in one SQLite
// database (WAL), chunk bytes as files under <data>/chunks/<session>/<file>/<index>. An upload
// becomes visible by a rename over the chunk's file in the same step that updates its index
// row, so a reader sees either the old chunk or the new one, and whatever was acknowledged
// survives a restart.
//
// Threading: one connection under one mutex (`mutex_`), held only for short statements and
// renames, never while chunk bytes are copied. Request touches go to a map under a mutex of
// their own and reach the database at the next sweep, so polling causes no writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "core/crypto.h"
#include "services/relay/relay_ids.h"
#include "services/relay/relay_store.h"
#include "services/relay/sqlite_db.h"

namespace maelstrand::relay {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t SWEEP_BATCH = 256;

constexpr const char* SCHEMA = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS sessions(
  session TEXT PRIMARY KEY,
  last_seq INTEGER NOT NULL,
  last_active INTEGER NOT NULL,
  message_count INTEGER NOT NULL,
  bytes INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS sessions_by_activity ON sessions(last_active);
CREATE TABLE IF NOT EXISTS messages(
  session TEXT NOT NULL,
  seq INTEGER NOT NULL,
  sender TEXT,
  size INTEGER NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY(session, seq)
);
CREATE TABLE IF NOT EXISTS chunks(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session TEXT NOT NULL,
  file TEXT NOT NULL,
  idx INTEGER NOT NULL,
  size INTEGER NOT NULL,
  stored_at INTEGER NOT NULL,
  UNIQUE(session, file, idx)
);
CREATE INDEX IF NOT EXISTS chunks_by_age ON chunks(stored_at);
)sql";

struct Statements {
    explicit Statements(SqliteDb& db)
        : ensure_session(db,
                         "INSERT INTO sessions(session, last_seq, last_active, message_count, "
                         "bytes) VALUES(?1, 0, ?2, 0, 0) ON CONFLICT(session) DO UPDATE SET "
                         "last_active = MAX(last_active, excluded.last_active)"),
          select_session(db,
                         "SELECT last_seq, message_count, bytes FROM sessions WHERE session = ?1"),
          update_session(db,
                         "UPDATE sessions SET last_seq = ?2, message_count = message_count + ?3, "
                         "bytes = bytes + ?4 WHERE session = ?1"),
          add_bytes(db, "UPDATE sessions SET bytes = bytes + ?2 WHERE session = ?1"),
          touch(db, "UPDATE sessions SET last_active = MAX(last_active, ?2) WHERE session = ?1"),
          total_bytes(db, "SELECT COALESCE(SUM(bytes), 0) FROM sessions"),
          insert_message(db,
                         "INSERT INTO messages(session, seq, sender, size, body) "
                         "VALUES(?1, ?2, ?3, ?4, ?5)"),
          oldest_messages(db,
                          "SELECT seq, size FROM messages WHERE session = ?1 ORDER BY seq "
                          "LIMIT ?2"),
          delete_messages_through(db, "DELETE FROM messages WHERE session = ?1 AND seq <= ?2"),
          select_messages(db,
                          "SELECT seq, body FROM messages WHERE session = ?1 AND seq > ?2 AND "
                          "(?3 IS NULL OR sender IS NULL OR sender <> ?3) ORDER BY seq LIMIT ?4"),
          select_chunk(db,
                       "SELECT id, size FROM chunks WHERE session = ?1 AND file = ?2 AND "
                       "idx = ?3"),
          replace_chunk(db,
                        "INSERT OR REPLACE INTO chunks(session, file, idx, size, stored_at) "
                        "VALUES(?1, ?2, ?3, ?4, ?5)"),
          delete_chunk(db, "DELETE FROM chunks WHERE id = ?1"),
          expired_chunks(db,
                         "SELECT id, session, file, idx, size FROM chunks WHERE stored_at <= ?1 "
                         "ORDER BY stored_at LIMIT ?2"),
          idle_sessions(db,
                        "SELECT session, bytes FROM sessions WHERE last_active <= ?1 AND "
                        "(message_count > 0 OR bytes > 0) LIMIT ?2"),
          clear_messages(db, "DELETE FROM messages WHERE session = ?1"),
          clear_chunks(db, "DELETE FROM chunks WHERE session = ?1"),
          empty_session(db, "UPDATE sessions SET message_count = 0, bytes = 0 WHERE session = ?1") {
    }

    Statement ensure_session;
    Statement select_session;
    Statement update_session;
    Statement add_bytes;
    Statement touch;
    Statement total_bytes;
    Statement insert_message;
    Statement oldest_messages;
    Statement delete_messages_through;
    Statement select_messages;
    Statement select_chunk;
    Statement replace_chunk;
    Statement delete_chunk;
    Statement expired_chunks;
    Statement idle_sessions;
    Statement clear_messages;
    Statement clear_chunks;
    Statement empty_session;
};

struct SessionRow {
    std::int64_t last_seq = 0;
    std::int64_t message_count = 0;
    std::uint64_t bytes = 0;
};

struct ChunkRow {
    std::int64_t id = 0;
    std::uint64_t size = 0;
};

std::int64_t as_signed(std::uint64_t value) {
    return static_cast<std::int64_t>(value);
}

void apply_delta(std::uint64_t& total, std::int64_t delta) {
    total = static_cast<std::uint64_t>(as_signed(total) + delta);
}

// Removes the folders that hold no chunk any more; a folder still in use stays.
void remove_empty_folders(const fs::path& file_folder) {
    ::rmdir(file_folder.c_str());
    ::rmdir(file_folder.parent_path().c_str());
}

class SqliteStore final : public RelayStore {
  public:
    SqliteStore(StoreSettings settings, const fs::path& data_dir)
        : settings_(settings), chunk_root_(data_dir / "chunks"), db_(data_dir / "relay.sqlite3") {
        fs::create_directories(chunk_root_);
        db_.exec(SCHEMA);
        statements_ = std::make_unique<Statements>(db_);
        StatementUse total(statements_->total_bytes);
        total->step();
        total_bytes_ = static_cast<std::uint64_t>(total->column_int(0));
    }

    ~SqliteStore() override {
        try {
            flush_touches();
        } catch (const std::exception&) {
            // Activity of the last minute is lost; expiry happens a little early at worst.
        }
    }

    AppendResult append_message(std::string_view session_id, const std::string& message,
                                const std::optional<std::string>& sender,
                                std::int64_t now) override {
        std::lock_guard lock(mutex_);
        Transaction transaction(db_);
        auto session = ensure_session(session_id, now);
        auto refusal =
            quota_refusal(settings_.limits, session.bytes, total_bytes_, 0, message.size());
        if (refusal != Refusal::none)
            return {refusal, 0};
        auto seq = session.last_seq + 1;
        {
            StatementUse insert(statements_->insert_message);
            insert->bind(1, session_id).bind(2, seq).bind_or_null(3, sender);
            insert->bind(4, as_signed(message.size())).bind(5, message).run();
        }
        std::int64_t delta = as_signed(message.size());
        std::int64_t count_delta = 1;
        auto excess = session.message_count + 1 -
                      static_cast<std::int64_t>(settings_.limits.max_messages_per_session);
        if (excess > 0) {
            auto dropped = drop_oldest(session_id, excess);
            delta -= dropped.second;
            count_delta -= dropped.first;
        }
        StatementUse update(statements_->update_session);
        update->bind(1, session_id).bind(2, seq).bind(3, count_delta).bind(4, delta).run();
        transaction.commit();
        apply_delta(total_bytes_, delta);
        return {Refusal::none, seq};
    }

    std::vector<StoredMessage> messages_after(std::string_view session_id,
                                              const MessageQuery& query) override {
        std::vector<StoredMessage> found;
        std::lock_guard lock(mutex_);
        StatementUse select(statements_->select_messages);
        select->bind(1, session_id).bind(2, query.after).bind_or_null(3, query.exclude);
        select->bind(4, as_signed(query.max_count));
        std::size_t bytes = 0;
        while (select->step()) {
            auto body = select->column_text(1);
            if (!found.empty() && bytes + body.size() > query.max_bytes)
                break;
            bytes += body.size();
            found.push_back({select->column_int(0), std::move(body)});
        }
        return found;
    }

    Refusal check_room(std::string_view session_id, std::uint64_t bytes,
                       const ChunkKey* replaced) override {
        std::lock_guard lock(mutex_);
        auto session = find_session(session_id);
        auto old = replaced ? find_chunk(*replaced) : std::nullopt;
        return quota_refusal(settings_.limits, session ? session->bytes : 0, total_bytes_,
                             old ? old->size : 0, bytes);
    }

    Refusal put_chunk(const ChunkKey& key, const fs::path& bytes_file, std::uint64_t size,
                      std::int64_t now) override {
        auto target = chunk_path(key);
        std::lock_guard lock(mutex_);
        Transaction transaction(db_);
        auto session = ensure_session(key.session_id, now);
        auto old = find_chunk(key);
        std::uint64_t old_size = old ? old->size : 0;
        auto refusal = quota_refusal(settings_.limits, session.bytes, total_bytes_, old_size, size);
        if (refusal != Refusal::none)
            return refusal;
        fs::create_directories(target.parent_path());
        fs::rename(bytes_file, target);
        {
            StatementUse replace(statements_->replace_chunk);
            replace->bind(1, key.session_id).bind(2, key.file_id).bind(3, as_signed(key.index));
            replace->bind(4, as_signed(size)).bind(5, now).run();
        }
        auto delta = as_signed(size) - as_signed(old_size);
        add_session_bytes(key.session_id, delta);
        transaction.commit();
        apply_delta(total_bytes_, delta);
        return Refusal::none;
    }

    std::optional<ChunkHandle> open_chunk(const ChunkKey& key) override {
        auto path = chunk_path(key);
        std::lock_guard lock(mutex_);
        auto row = find_chunk(key);
        if (!row)
            return std::nullopt;
        http::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        if (!fd || ::fstat(fd.get(), &info) != 0) {
            // The index names a file that is gone (a crash between rename and commit): the
            // chunk is not stored, and its row must not count against the session.
            remove_chunk_row(key.session_id, *row);
            return std::nullopt;
        }
        ChunkHandle handle;
        handle.generation = row->id;
        handle.size = static_cast<std::uint64_t>(info.st_size);
        handle.file = std::move(fd);
        return handle;
    }

    bool delete_chunk(const ChunkKey& key, std::optional<std::int64_t> generation) override {
        auto path = chunk_path(key);
        std::lock_guard lock(mutex_);
        auto row = find_chunk(key);
        if (!row || (generation && row->id != *generation))
            return false;
        remove_chunk_row(key.session_id, *row);
        ::unlink(path.c_str());
        remove_empty_folders(path.parent_path());
        return true;
    }

    void touch(std::string_view session_id, std::int64_t now) override {
        std::lock_guard lock(touch_mutex_);
        auto& seen = touched_[std::string(session_id)];
        seen = std::max(seen, now);
    }

    SweepResult sweep(std::int64_t now) override {
        flush_touches();
        SweepResult result;
        while (auto removed = expire_chunk_batch(now - settings_.expiry.chunk_ttl_seconds)) {
            result.chunks_expired += removed;
        }
        while (auto emptied = expire_session_batch(now - settings_.expiry.session_idle_seconds)) {
            result.sessions_expired += emptied;
        }
        return result;
    }

  private:
    fs::path chunk_path(const ChunkKey& key) const {
        if (!is_session_id(key.session_id) || !valid_file_id(key.file_id)) {
            throw std::invalid_argument("chunk key holds an invalid identifier");
        }
        return chunk_root_ / key.session_id / key.file_id / std::to_string(key.index);
    }

    // The session's row, created when missing; marks the session active. In a transaction.
    SessionRow ensure_session(std::string_view session_id, std::int64_t now) {
        StatementUse ensure(statements_->ensure_session);
        ensure->bind(1, session_id).bind(2, now).run();
        return *find_session(session_id);
    }

    std::optional<SessionRow> find_session(std::string_view session_id) {
        StatementUse select(statements_->select_session);
        select->bind(1, session_id);
        if (!select->step())
            return std::nullopt;
        return SessionRow{select->column_int(0), select->column_int(1),
                          static_cast<std::uint64_t>(select->column_int(2))};
    }

    std::optional<ChunkRow> find_chunk(const ChunkKey& key) {
        StatementUse select(statements_->select_chunk);
        select->bind(1, key.session_id).bind(2, key.file_id).bind(3, as_signed(key.index));
        if (!select->step())
            return std::nullopt;
        return ChunkRow{select->column_int(0), static_cast<std::uint64_t>(select->column_int(1))};
    }

    void add_session_bytes(std::string_view session_id, std::int64_t delta) {
        StatementUse update(statements_->add_bytes);
        update->bind(1, session_id).bind(2, delta).run();
    }

    void remove_chunk_row(std::string_view session_id, const ChunkRow& row) {
        Transaction transaction(db_);
        {
            StatementUse remove(statements_->delete_chunk);
            remove->bind(1, row.id).run();
        }
        add_session_bytes(session_id, -as_signed(row.size));
        transaction.commit();
        apply_delta(total_bytes_, -as_signed(row.size));
    }

    // Drops the `count` oldest messages; returns how many and their bytes. In a transaction.
    std::pair<std::int64_t, std::int64_t> drop_oldest(std::string_view session_id,
                                                      std::int64_t count) {
        std::int64_t dropped = 0;
        std::int64_t bytes = 0;
        std::int64_t last = 0;
        {
            StatementUse oldest(statements_->oldest_messages);
            oldest->bind(1, session_id).bind(2, count);
            while (oldest->step()) {
                ++dropped;
                last = oldest->column_int(0);
                bytes += oldest->column_int(1);
            }
        }
        StatementUse remove(statements_->delete_messages_through);
        remove->bind(1, session_id).bind(2, last).run();
        return {dropped, bytes};
    }

    void flush_touches() {
        std::unordered_map<std::string, std::int64_t> pending;
        {
            std::lock_guard lock(touch_mutex_);
            pending.swap(touched_);
        }
        if (pending.empty())
            return;
        std::lock_guard lock(mutex_);
        Transaction transaction(db_);
        for (const auto& [session_id, seen] : pending) {
            StatementUse touch(statements_->touch);
            touch->bind(1, session_id).bind(2, seen).run();
        }
        transaction.commit();
    }

    // Removes up to one batch of chunks stored at or before `cutoff`; returns how many.
    std::uint64_t expire_chunk_batch(std::int64_t cutoff) {
        struct Expired {
            ChunkKey key;
            ChunkRow row;
        };
        std::vector<Expired> expired;
        std::lock_guard lock(mutex_);
        {
            StatementUse select(statements_->expired_chunks);
            select->bind(1, cutoff).bind(2, SWEEP_BATCH);
            while (select->step()) {
                ChunkKey key{select->column_text(1), select->column_text(2),
                             static_cast<std::uint64_t>(select->column_int(3))};
                ChunkRow row{select->column_int(0),
                             static_cast<std::uint64_t>(select->column_int(4))};
                expired.push_back({std::move(key), row});
            }
        }
        for (const auto& item : expired) {
            remove_chunk_row(item.key.session_id, item.row);
            auto path = chunk_path(item.key);
            ::unlink(path.c_str());
            remove_empty_folders(path.parent_path());
        }
        return expired.size();
    }

    // Empties up to one batch of sessions idle since `cutoff`; returns how many. Their rows
    // stay, so their numbering goes on above the old messages when they come back.
    std::uint64_t expire_session_batch(std::int64_t cutoff) {
        std::vector<std::pair<std::string, std::uint64_t>> idle;
        std::lock_guard lock(mutex_);
        {
            StatementUse select(statements_->idle_sessions);
            select->bind(1, cutoff).bind(2, SWEEP_BATCH);
            while (select->step()) {
                idle.emplace_back(select->column_text(0),
                                  static_cast<std::uint64_t>(select->column_int(1)));
            }
        }
        for (const auto& [session_id, bytes] : idle) {
            Transaction transaction(db_);
            for (auto* statement : {&statements_->clear_messages, &statements_->clear_chunks,
                                    &statements_->empty_session}) {
                StatementUse use(*statement);
                use->bind(1, session_id).run();
            }
            transaction.commit();
            apply_delta(total_bytes_, -as_signed(bytes));
            if (!is_session_id(session_id))
                continue;  // never a path from other text
            std::error_code ignored;
            fs::remove_all(chunk_root_ / session_id, ignored);
        }
        return idle.size();
    }

    const StoreSettings settings_;
    const fs::path chunk_root_;
    std::mutex mutex_;  // guards db_, statements_ and total_bytes_
    SqliteDb db_;
    std::unique_ptr<Statements> statements_;
    std::uint64_t total_bytes_ = 0;
    std::mutex touch_mutex_;
    std::unordered_map<std::string, std::int64_t> touched_;
};

}  // namespace

std::unique_ptr<RelayStore> make_sqlite_store(StoreSettings settings, const fs::path& data_dir) {
    return std::make_unique<SqliteStore>(settings, data_dir);
}

}  // namespace maelstrand::relay
