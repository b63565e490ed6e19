// RelayStore: what the relay keeps for each session id: a numbered list of JSON messages and
// a set of file chunks, with the usage limits and the expiry that bound them.
//
// The interface is the whole of the relay's state: routes hold no state of their own, so
// several relay processes could share one store that implements it over a shared database.
// Every operation that changes usage checks its limits and applies its change as one step, so
// a refusal stores nothing and concurrent writers cannot overshoot a limit together.
//
// Numbering: each session has a counter that only grows. Its first message gets 1, each
// further message the next number, across restarts and the removal of old messages. An idle
// session is removed whole, its counter too; a session that is used again afterwards numbers
// on from above every number the store ever gave a removed session, so a client never sees a
// number twice. When a session is over `max_messages_per_session`, its oldest messages are
// dropped to make room (a session that never polls must not block its peer from posting).
//
// Usage: every chunk and every message costs its bytes plus a fixed overhead (the file's block
// and its index row, a message's row) toward the byte limits, so empty items cannot be stored
// without end, and a session holds at most `max_chunks_per_session` chunks.
//
// Threading: every implementation is safe to call from any thread at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "services/http/files.h"

namespace maelstrand::relay {

struct ChunkKey {
    std::string session_id;  // checked with is_session_id
    std::string file_id;     // checked with valid_file_id
    std::uint64_t index = 0;
};

inline constexpr std::uint64_t CHUNK_OVERHEAD_BYTES = 4096;
inline constexpr std::uint64_t MESSAGE_OVERHEAD_BYTES = 128;

struct StoreLimits {
    std::uint64_t max_messages_per_session = 10'000;
    std::uint64_t max_chunks_per_session = 10'000;
    std::uint64_t max_session_bytes = 2ULL << 30;
    std::uint64_t max_total_bytes = 20ULL << 30;
};

struct ExpiryPolicy {
    // A chunk is removed this long after its upload.
    std::int64_t chunk_ttl_seconds = 24 * 3600;
    // A session without any request for this long loses all its messages and chunks.
    std::int64_t session_idle_seconds = 7 * 24 * 3600;
};

struct StoreSettings {
    StoreLimits limits;
    ExpiryPolicy expiry;
};

enum class Refusal { none, session_full, relay_full, too_many_chunks };

struct AppendResult {
    Refusal refusal = Refusal::none;
    std::int64_t seq = 0;  // the message's number; 0 when refused
};

struct StoredMessage {
    std::int64_t seq = 0;
    std::string body;  // the posted JSON object as text, without a seq member
};

struct MessageQuery {
    std::int64_t after = 0;              // only messages numbered above this
    std::optional<std::string> exclude;  // leave out messages whose sender is this text
    std::size_t max_count = 1000;
    // Stop adding messages once the reply holds this many body bytes (one message at least).
    std::size_t max_bytes = 8 << 20;
};

// A stored chunk opened for reading. It keeps reading the bytes it was opened with even when
// the chunk is replaced or deleted meanwhile.
struct ChunkHandle {
    std::int64_t generation = 0;  // names this upload of the chunk; a replacement gets another
    std::uint64_t size = 0;
    http::UniqueFd file;                       // from stores that keep chunks in files
    std::shared_ptr<const std::string> bytes;  // from stores that keep chunks in memory
};

struct SweepResult {
    std::uint64_t chunks_expired = 0;
    std::uint64_t sessions_expired = 0;
};

// A store failed for a reason of its own (the database, the disk).
class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class RelayStore {
  public:
    virtual ~RelayStore() = default;

    // `message` is a JSON object's text without a seq member; `sender` its sender member when
    // that is text.
    virtual AppendResult append_message(std::string_view session_id, const std::string& message,
                                        const std::optional<std::string>& sender,
                                        std::int64_t now) = 0;
    // In ascending seq order.
    virtual std::vector<StoredMessage> messages_after(std::string_view session_id,
                                                      const MessageQuery& query) = 0;

    // Whether storing `bytes` more (in place of the chunk `replaced`, when given) would break a
    // limit now. Lets a caller refuse an upload before its body is transferred.
    virtual Refusal check_room(std::string_view session_id, std::uint64_t bytes,
                               const ChunkKey* replaced) = 0;
    // Takes the `size` bytes in `bytes_file` as the chunk at `key`, replacing any earlier one.
    // The file is moved away or copied; a caller removes whatever is left at its path.
    virtual Refusal put_chunk(const ChunkKey& key, const std::filesystem::path& bytes_file,
                              std::uint64_t size, std::int64_t now) = 0;
    virtual std::optional<ChunkHandle> open_chunk(const ChunkKey& key) = 0;
    // Removes the chunk, only if it is still the upload `generation` when one is given.
    // Returns whether a chunk was removed.
    virtual bool delete_chunk(const ChunkKey& key,
                              std::optional<std::int64_t> generation = std::nullopt) = 0;

    // Records a request for the session (what keeps it from idle expiry).
    virtual void touch(std::string_view session_id, std::int64_t now) = 0;
    // Removes expired chunks and idle sessions.
    virtual SweepResult sweep(std::int64_t now) = 0;
};

// The limit that storing `added` bytes in place of `removed` bytes would break, given the
// present usage of the session and of the whole store (all counted with their overheads).
Refusal quota_refusal(const StoreLimits& limits, std::uint64_t session_bytes,
                      std::uint64_t total_bytes, std::uint64_t removed, std::uint64_t added);

std::unique_ptr<RelayStore> make_memory_store(StoreSettings settings);
// Keeps its database and chunk files under `data_dir`, which it creates when missing.
std::unique_ptr<RelayStore> make_sqlite_store(StoreSettings settings,
                                              const std::filesystem::path& data_dir);

}  // namespace maelstrand::relay
