// The embedded RelayStore: messages, message counters and the chunk index in one SQLite
// database (WAL), chunk bytes as files under <data>/chunks/<session>/<file>/<index>.<row id>.
//
// An upload is renamed to a name of its own (its new row's id) before the transaction that
// records it commits, and the chunk it replaces is unlinked only after that commit. So a crash
// at any step leaves the index naming exactly the bytes that were last acknowledged; what it
// can leave behind is a file that no row names, and opening the store removes those. The byte
// accounting therefore always matches the files the index names.
//
// Threading: one connection for every change under one mutex (`mutex_`), held only for short
// statements, renames and the removal of empty folders, never while chunk bytes are copied or a
// file is unlinked, and given up between the small batches of a sweep. Message reads go through
// a connection and a mutex of their own, so a poll never waits behind a write: in WAL mode a
// reader sees every commit before it. Checkpoints run on a thread of their own (WalCheckpointer),
// so no commit waits for the disk flushes that end one. Request touches go to a bounded map under
// a mutex of their own and reach the database at the next sweep, or at once when the map is
// full, so polling causes few writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "core/crypto.h"
#include "services/http/log.h"
#include "services/relay/fault_point.h"
#include "services/relay/relay_ids.h"
#include "services/relay/relay_store.h"
#include "services/relay/sqlite_db.h"

namespace maelstrand::relay {

namespace fs = std::filesystem;

namespace {

// Small, so that no sweep keeps posts and uploads waiting for long.
constexpr std::int64_t SWEEP_BATCH = 64;
// Distinct sessions whose activity waits for the database; beyond it the batch is written at
// once (a flood of ids must not grow memory until the next sweep).
constexpr std::size_t MAX_PENDING_TOUCHES = 10'000;
constexpr std::int64_t SCHEMA_VERSION = 2;
// The log pages that wake the checkpoint thread (SQLite's own default for a checkpoint), the
// log pages at which a commit copies the log itself (about 40 MiB), and how often the thread
// looks by itself.
constexpr int CHECKPOINT_WAKE_PAGES = 1000;
constexpr int CHECKPOINT_LIMIT_PAGES = 10'000;
constexpr auto CHECKPOINT_INTERVAL = std::chrono::seconds(1);
// Chunk folders of removed sessions wait under this prefix (never a session id) until they
// are deleted outside the lock.
constexpr std::string_view EXPIRED_PREFIX = ".expired-";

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
CREATE TABLE IF NOT EXISTS meta(
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

// From the first schema: chunk files named by their index alone, usage without overheads, no
// chunk count. Run inside a transaction; the files are renamed after it committed.
constexpr const char* MIGRATE_TO_2 = R"sql(
ALTER TABLE sessions ADD COLUMN chunk_count INTEGER NOT NULL DEFAULT 0;
UPDATE sessions SET
  chunk_count = (SELECT COUNT(*) FROM chunks c WHERE c.session = sessions.session),
  bytes = COALESCE((SELECT SUM(size + 4096) FROM chunks c WHERE c.session = sessions.session), 0)
        + COALESCE((SELECT SUM(size + 128) FROM messages m WHERE m.session = sessions.session), 0);
)sql";
static_assert(CHUNK_OVERHEAD_BYTES == 4096 && MESSAGE_OVERHEAD_BYTES == 128,
              "the migration counts the same overheads");

constexpr const char* SELECT_MESSAGES =
    "SELECT seq, body FROM messages WHERE session = ?1 AND seq > ?2 AND (?3 IS NULL OR sender IS "
    "NULL OR sender <> ?3) ORDER BY seq LIMIT ?4";

struct Statements {
    explicit Statements(SqliteDb& db)
        : ensure_session(db,
                         "INSERT INTO sessions(session, last_seq, last_active, message_count, "
                         "bytes, chunk_count) VALUES(?1, ?3, ?2, 0, 0, 0) ON CONFLICT(session) DO "
                         "UPDATE SET last_active = MAX(last_active, excluded.last_active) "
                         "RETURNING last_seq, message_count, bytes, chunk_count"),
          select_session(db,
                         "SELECT last_seq, message_count, bytes, chunk_count FROM sessions WHERE "
                         "session = ?1"),
          update_session(db,
                         "UPDATE sessions SET last_seq = ?2, message_count = message_count + ?3, "
                         "bytes = bytes + ?4 WHERE session = ?1"),
          add_chunk_usage(db,
                          "UPDATE sessions SET bytes = bytes + ?2, chunk_count = chunk_count + ?3 "
                          "WHERE session = ?1"),
          touch(db, "UPDATE sessions SET last_active = MAX(last_active, ?2) WHERE session = ?1"),
          total_bytes(db, "SELECT COALESCE(SUM(bytes), 0) FROM sessions"),
          insert_message(db,
                         "INSERT INTO messages(session, seq, sender, size, body) "
                         "VALUES(?1, ?2, ?3, ?4, ?5)"),
          oldest_messages(db,
                          "SELECT seq, size FROM messages WHERE session = ?1 ORDER BY seq "
                          "LIMIT ?2"),
          delete_messages_through(db, "DELETE FROM messages WHERE session = ?1 AND seq <= ?2"),
          select_chunk(db,
                       "SELECT id, size FROM chunks WHERE session = ?1 AND file = ?2 AND "
                       "idx = ?3"),
          select_chunk_by_id(db, "SELECT session, file, idx FROM chunks WHERE id = ?1"),
          replace_chunk(db,
                        "INSERT OR REPLACE INTO chunks(session, file, idx, size, stored_at) "
                        "VALUES(?1, ?2, ?3, ?4, ?5)"),
          delete_chunk(db, "DELETE FROM chunks WHERE id = ?1"),
          expired_chunks(db,
                         "SELECT id, session, file, idx, size FROM chunks WHERE stored_at <= ?1 "
                         "ORDER BY stored_at LIMIT ?2"),
          idle_sessions(db,
                        "SELECT session, bytes, last_seq FROM sessions WHERE last_active <= ?1 "
                        "ORDER BY last_active LIMIT ?2"),
          clear_messages(db, "DELETE FROM messages WHERE session = ?1"),
          clear_chunks(db, "DELETE FROM chunks WHERE session = ?1"),
          delete_session(db, "DELETE FROM sessions WHERE session = ?1"),
          select_meta(db, "SELECT value FROM meta WHERE key = ?1"),
          set_meta(db,
                   "INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET "
                   "value = excluded.value") {}

    Statement ensure_session;
    Statement select_session;
    Statement update_session;
    Statement add_chunk_usage;
    Statement touch;
    Statement total_bytes;
    Statement insert_message;
    Statement oldest_messages;
    Statement delete_messages_through;
    Statement select_chunk;
    Statement select_chunk_by_id;
    Statement replace_chunk;
    Statement delete_chunk;
    Statement expired_chunks;
    Statement idle_sessions;
    Statement clear_messages;
    Statement clear_chunks;
    Statement delete_session;
    Statement select_meta;
    Statement set_meta;
};

// The connection that message reads take.
struct Reader {
    explicit Reader(const fs::path& path) : db(path), select_messages(db, SELECT_MESSAGES) {}
    SqliteDb db;
    Statement select_messages;
};

struct SessionRow {
    std::int64_t last_seq = 0;
    std::int64_t message_count = 0;
    std::uint64_t bytes = 0;
    std::uint64_t chunk_count = 0;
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

std::uint64_t chunk_cost(std::uint64_t size) {
    return size + CHUNK_OVERHEAD_BYTES;
}

std::uint64_t message_cost(std::uint64_t size) {
    return size + MESSAGE_OVERHEAD_BYTES;
}

// Removes the folders that hold no chunk any more; a folder still in use stays.
void remove_empty_folders(const fs::path& file_folder) {
    ::rmdir(file_folder.c_str());
    ::rmdir(file_folder.parent_path().c_str());
}

// "<index>.<row id>" as written by this store.
std::optional<std::pair<std::uint64_t, std::int64_t>> parse_chunk_name(const std::string& name) {
    auto dot = name.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
        return std::nullopt;
    std::uint64_t index = 0;
    std::int64_t id = 0;
    const char* end = name.data() + name.size();
    auto first = std::from_chars(name.data(), name.data() + dot, index);
    auto second = std::from_chars(name.data() + dot + 1, end, id);
    if (first.ptr != name.data() + dot || second.ptr != end || first.ec != std::errc() ||
        second.ec != std::errc()) {
        return std::nullopt;
    }
    return std::pair{index, id};
}

class SqliteStore final : public RelayStore {
  public:
    SqliteStore(StoreSettings settings, const fs::path& data_dir)
        : settings_(settings),
          chunk_root_(data_dir / "chunks"),
          db_path_(data_dir / "relay.sqlite3"),
          db_(db_path_) {
        fs::create_directories(chunk_root_);
        db_.exec(SCHEMA);
        migrate();
        statements_ = std::make_unique<Statements>(db_);
        StatementUse total(statements_->total_bytes);
        total->step();
        total_bytes_ = static_cast<std::uint64_t>(total->column_int(0));
        seq_floor_ = read_meta("seq_floor");
        remove_unrecorded_files();
        reader_ = std::make_unique<Reader>(db_path_);
        checkpointer_ = std::make_unique<WalCheckpointer>(
            db_, db_path_, CHECKPOINT_WAKE_PAGES, CHECKPOINT_LIMIT_PAGES, CHECKPOINT_INTERVAL);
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
        auto cost = message_cost(message.size());
        auto refusal = quota_refusal(settings_.limits, session.bytes, total_bytes_, 0, cost);
        if (refusal != Refusal::none)
            return {refusal, 0};
        auto seq = session.last_seq + 1;
        {
            StatementUse insert(statements_->insert_message);
            insert->bind(1, session_id).bind(2, seq).bind_or_null(3, sender);
            insert->bind(4, as_signed(message.size())).bind(5, message).run();
        }
        std::int64_t delta = as_signed(cost);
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
        std::lock_guard lock(read_mutex_);
        StatementUse select(reader_->select_messages);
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
        auto session = find_session(session_id).value_or(SessionRow{});
        auto old = replaced ? find_chunk(*replaced) : std::nullopt;
        return chunk_refusal(session, old, bytes);
    }

    Refusal put_chunk(const ChunkKey& key, const fs::path& bytes_file, std::uint64_t size,
                      std::int64_t now) override {
        auto folder = chunk_folder(key);
        std::unique_lock lock(mutex_);
        Transaction transaction(db_);
        auto session = ensure_session(key.session_id, now);
        auto old = find_chunk(key);
        auto refusal = chunk_refusal(session, old, size);
        if (refusal != Refusal::none)
            return refusal;
        {
            StatementUse replace(statements_->replace_chunk);
            replace->bind(1, key.session_id).bind(2, key.file_id).bind(3, as_signed(key.index));
            replace->bind(4, as_signed(size)).bind(5, now).run();
        }
        auto target = folder / chunk_name(key.index, db_.last_insert_rowid());
        fs::create_directories(folder);
        fs::rename(bytes_file, target);
        // Until the commit the new file is one no row names: a failure or a crash from here
        // leaves the acknowledged chunk as it was.
        struct Unclaimed {
            const fs::path& path;
            bool committed = false;
            ~Unclaimed() {
                if (!committed)
                    ::unlink(path.c_str());
            }
        } unclaimed{target};
        fault_point(FAULT_CHUNK_STORED);
        auto delta = as_signed(chunk_cost(size)) - (old ? as_signed(chunk_cost(old->size)) : 0);
        add_chunk_usage(key.session_id, delta, old ? 0 : 1);
        transaction.commit();
        unclaimed.committed = true;
        apply_delta(total_bytes_, delta);
        lock.unlock();
        // No row names the replaced file any more, and no later upload takes its name.
        if (old)
            ::unlink((folder / chunk_name(key.index, old->id)).c_str());
        return Refusal::none;
    }

    std::optional<ChunkHandle> open_chunk(const ChunkKey& key) override {
        auto folder = chunk_folder(key);
        std::lock_guard lock(mutex_);
        auto row = find_chunk(key);
        if (!row)
            return std::nullopt;
        auto path = folder / chunk_name(key.index, row->id);
        http::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        if (!fd || ::fstat(fd.get(), &info) != 0) {
            // The file was removed behind the store's back: the chunk is not stored, and its
            // row must not count against the session.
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
        auto folder = chunk_folder(key);
        std::optional<ChunkRow> row;
        {
            std::lock_guard lock(mutex_);
            row = find_chunk(key);
            if (!row || (generation && row->id != *generation))
                return false;
            remove_chunk_row(key.session_id, *row);
        }
        // Unlinking a file whose pages are still being written out can take long, and no other
        // request should wait for it: no row names the file now, and no later upload takes its
        // name.
        ::unlink((folder / chunk_name(key.index, row->id)).c_str());
        std::lock_guard lock(mutex_);
        remove_empty_folders(folder);
        return true;
    }

    void touch(std::string_view session_id, std::int64_t now) override {
        bool full = false;
        {
            std::lock_guard lock(touch_mutex_);
            auto& seen = touched_[std::string(session_id)];
            seen = std::max(seen, now);
            full = touched_.size() >= MAX_PENDING_TOUCHES;
        }
        if (full)
            flush_touches();
    }

    SweepResult sweep(std::int64_t now) override {
        flush_touches();
        SweepResult result;
        while (auto removed = expire_chunk_batch(now - settings_.expiry.chunk_ttl_seconds)) {
            result.chunks_expired += removed;
        }
        while (auto removed = expire_session_batch(now - settings_.expiry.session_idle_seconds)) {
            result.sessions_expired += removed;
        }
        return result;
    }

  private:
    fs::path chunk_folder(const ChunkKey& key) const {
        if (!is_session_id(key.session_id) || !valid_file_id(key.file_id)) {
            throw std::invalid_argument("chunk key holds an invalid identifier");
        }
        return chunk_root_ / key.session_id / key.file_id;
    }

    static std::string chunk_name(std::uint64_t index, std::int64_t id) {
        return std::to_string(index) + "." + std::to_string(id);
    }

    Refusal chunk_refusal(const SessionRow& session, const std::optional<ChunkRow>& old,
                          std::uint64_t size) const {
        if (!old && session.chunk_count >= settings_.limits.max_chunks_per_session)
            return Refusal::too_many_chunks;
        return quota_refusal(settings_.limits, session.bytes, total_bytes_,
                             old ? chunk_cost(old->size) : 0, chunk_cost(size));
    }

    void migrate() {
        std::int64_t version = 0;
        {
            Statement pragma(db_, "PRAGMA user_version");
            StatementUse use(pragma);
            if (use->step())
                version = use->column_int(0);
        }
        if (version >= SCHEMA_VERSION)
            return;
        std::vector<std::pair<fs::path, fs::path>> renames;
        {
            Transaction transaction(db_);
            db_.exec(MIGRATE_TO_2);
            Statement rows(db_, "SELECT id, session, file, idx FROM chunks");
            StatementUse use(rows);
            while (use->step()) {
                auto session = use->column_text(1);
                auto file = use->column_text(2);
                if (!is_session_id(session) || !valid_file_id(file))
                    continue;  // never a path from other text
                auto folder = chunk_root_ / session / file;
                auto index = static_cast<std::uint64_t>(use->column_int(3));
                renames.emplace_back(folder / std::to_string(index),
                                     folder / chunk_name(index, use->column_int(0)));
            }
            transaction.commit();
        }
        for (const auto& [from, to] : renames) {
            std::error_code ignored;
            fs::rename(from, to, ignored);
        }
        db_.exec("PRAGMA user_version = 2");
        if (!renames.empty())
            http::log_line("store: chunk files renamed to the layout of version 2");
    }

    std::int64_t read_meta(std::string_view key) {
        StatementUse select(statements_->select_meta);
        select->bind(1, key);
        return select->step() ? select->column_int(0) : 0;
    }

    // Files left by a crash between storing an upload and recording it, and folders of
    // removed sessions whose deletion was cut short.
    void remove_unrecorded_files() {
        std::error_code ec;
        for (const auto& session : fs::directory_iterator(chunk_root_, ec)) {
            auto session_name = session.path().filename().string();
            if (!is_session_id(session_name)) {
                if (session_name.rfind(EXPIRED_PREFIX, 0) == 0)
                    fs::remove_all(session.path(), ec);
                continue;
            }
            for (const auto& file : fs::directory_iterator(session.path(), ec)) {
                auto file_id = file.path().filename().string();
                for (const auto& chunk : fs::directory_iterator(file.path(), ec)) {
                    if (!is_recorded(session_name, file_id, chunk.path().filename().string()))
                        ::unlink(chunk.path().c_str());
                }
                remove_empty_folders(file.path());
            }
        }
    }

    bool is_recorded(const std::string& session_id, const std::string& file_id,
                     const std::string& name) {
        auto parsed = parse_chunk_name(name);
        if (!parsed)
            return false;
        StatementUse select(statements_->select_chunk_by_id);
        select->bind(1, parsed->second);
        return select->step() && select->column_text(0) == session_id &&
               select->column_text(1) == file_id &&
               static_cast<std::uint64_t>(select->column_int(2)) == parsed->first;
    }

    // The session's row, created when missing (numbered on above every removed session);
    // marks the session active. In a transaction.
    SessionRow ensure_session(std::string_view session_id, std::int64_t now) {
        StatementUse ensure(statements_->ensure_session);
        ensure->bind(1, session_id).bind(2, now).bind(3, seq_floor_);
        if (!ensure->step())
            throw StoreError("the session row was not returned");
        return session_row(*ensure);
    }

    std::optional<SessionRow> find_session(std::string_view session_id) {
        StatementUse select(statements_->select_session);
        select->bind(1, session_id);
        if (!select->step())
            return std::nullopt;
        return session_row(*select);
    }

    // The row's last_seq, message_count, bytes and chunk_count, in that order.
    static SessionRow session_row(const Statement& row) {
        return SessionRow{row.column_int(0), row.column_int(1),
                          static_cast<std::uint64_t>(row.column_int(2)),
                          static_cast<std::uint64_t>(row.column_int(3))};
    }

    std::optional<ChunkRow> find_chunk(const ChunkKey& key) {
        StatementUse select(statements_->select_chunk);
        select->bind(1, key.session_id).bind(2, key.file_id).bind(3, as_signed(key.index));
        if (!select->step())
            return std::nullopt;
        return ChunkRow{select->column_int(0), static_cast<std::uint64_t>(select->column_int(1))};
    }

    void add_chunk_usage(std::string_view session_id, std::int64_t bytes, std::int64_t chunks) {
        StatementUse update(statements_->add_chunk_usage);
        update->bind(1, session_id).bind(2, bytes).bind(3, chunks).run();
    }

    void remove_chunk_row(std::string_view session_id, const ChunkRow& row) {
        Transaction transaction(db_);
        {
            StatementUse remove(statements_->delete_chunk);
            remove->bind(1, row.id).run();
        }
        add_chunk_usage(session_id, -as_signed(chunk_cost(row.size)), -1);
        transaction.commit();
        apply_delta(total_bytes_, -as_signed(chunk_cost(row.size)));
    }

    // Drops the `count` oldest messages; returns how many and what they cost. In a transaction.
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
                bytes += as_signed(message_cost(static_cast<std::uint64_t>(oldest->column_int(1))));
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
            auto folder = chunk_folder(item.key);
            ::unlink((folder / chunk_name(item.key.index, item.row.id)).c_str());
            remove_empty_folders(folder);
        }
        return expired.size();
    }

    // Removes up to one batch of sessions idle since `cutoff`, rows and all; returns how many.
    // Their folders are moved aside under the lock and deleted after it.
    std::uint64_t expire_session_batch(std::int64_t cutoff) {
        struct Idle {
            std::string session_id;
            std::uint64_t bytes = 0;
            std::int64_t last_seq = 0;
        };
        std::vector<Idle> idle;
        std::vector<fs::path> folders;
        {
            std::lock_guard lock(mutex_);
            {
                StatementUse select(statements_->idle_sessions);
                select->bind(1, cutoff).bind(2, SWEEP_BATCH);
                while (select->step()) {
                    idle.push_back({select->column_text(0),
                                    static_cast<std::uint64_t>(select->column_int(1)),
                                    select->column_int(2)});
                }
            }
            if (idle.empty())
                return 0;
            auto floor = seq_floor_;
            std::uint64_t freed = 0;
            Transaction transaction(db_);
            for (const auto& session : idle) {
                for (auto* statement : {&statements_->clear_messages, &statements_->clear_chunks,
                                        &statements_->delete_session}) {
                    StatementUse use(*statement);
                    use->bind(1, session.session_id).run();
                }
                floor = std::max(floor, session.last_seq);
                freed += session.bytes;
            }
            {
                StatementUse set(statements_->set_meta);
                set->bind(1, std::string_view("seq_floor")).bind(2, floor).run();
            }
            transaction.commit();
            seq_floor_ = floor;
            apply_delta(total_bytes_, -as_signed(freed));
            for (const auto& session : idle) {
                if (!is_session_id(session.session_id))
                    continue;  // never a path from other text
                auto aside = chunk_root_ / (std::string(EXPIRED_PREFIX) + session.session_id);
                std::error_code ec;
                fs::rename(chunk_root_ / session.session_id, aside, ec);
                if (!ec)
                    folders.push_back(std::move(aside));
            }
        }
        for (const auto& folder : folders) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
        return idle.size();
    }

    const StoreSettings settings_;
    const fs::path chunk_root_;
    const fs::path db_path_;
    std::mutex mutex_;  // guards db_, statements_, total_bytes_ and seq_floor_
    SqliteDb db_;
    std::unique_ptr<Statements> statements_;
    std::mutex read_mutex_;  // guards reader_'s use
    std::unique_ptr<Reader> reader_;
    // Before db_ goes: its commits call into it.
    std::unique_ptr<WalCheckpointer> checkpointer_;
    std::uint64_t total_bytes_ = 0;
    // Above every number a removed session was given; new sessions number on from here.
    std::int64_t seq_floor_ = 0;
    std::mutex touch_mutex_;
    std::unordered_map<std::string, std::int64_t> touched_;
};

}  // namespace

std::unique_ptr<RelayStore> make_sqlite_store(StoreSettings settings, const fs::path& data_dir) {
    return std::make_unique<SqliteStore>(settings, data_dir);
}

}  // namespace maelstrand::relay
