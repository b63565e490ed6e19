// The in-memory RelayStore: everything is lost when the process ends. For tests and trials.
//
// Threading: one mutex guards all state; no file or socket work happens under it.
#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <unordered_map>

#include "services/relay/relay_store.h"

namespace maelstrand::relay {

namespace {

// The number is kept beside the JSON text and not in it, and the sender is kept apart so that
// messages_after can filter without parsing bodies.
struct MemoryMessage {
    std::int64_t seq = 0;
    std::optional<std::string> sender;
    std::string body;
};

struct MemoryChunk {
    // Shared with the handles that open_chunk gives out, so a reader keeps its bytes even when the
    // chunk is deleted, replaced or swept meanwhile.
    std::shared_ptr<const std::string> bytes;
    std::int64_t stored_at = 0;
    // A fresh number for every stored upload, also when it replaces a chunk under the same key.
    // delete_chunk uses it to tell the two apart.
    std::int64_t generation = 0;
};

struct MemorySession {
    std::int64_t last_seq = 0;
    std::int64_t last_active = 0;
    // Ascending by seq, because messages are only appended at the back and dropped from the front;
    // the binary search in messages_after depends on it.
    std::deque<MemoryMessage> messages;
    std::map<std::pair<std::string, std::uint64_t>, MemoryChunk> chunks;
    std::uint64_t bytes = 0;  // with the overheads
};

// What a chunk counts against the quotas. Adding and removing must both use this formula, or the
// running totals drift.
std::uint64_t chunk_cost(const MemoryChunk& chunk) {
    return chunk.bytes->size() + CHUNK_OVERHEAD_BYTES;
}

std::uint64_t message_cost(const std::string& body) {
    return body.size() + MESSAGE_OVERHEAD_BYTES;
}

std::shared_ptr<const std::string> read_whole_file(const std::filesystem::path& path,
                                                   std::uint64_t size) {
    auto bytes = std::make_shared<std::string>(static_cast<std::size_t>(size), '\0');
    std::ifstream in(path, std::ios::binary);
    // The file must hold exactly `size` bytes: a shorter one fails the read, a longer one fails
    // the peek for the end.
    if (!in.read(bytes->data(), static_cast<std::streamsize>(size)) || in.peek() != EOF) {
        throw StoreError("cannot read the uploaded chunk");
    }
    return bytes;
}

class MemoryStore final : public RelayStore {
  public:
    explicit MemoryStore(StoreSettings settings) : settings_(settings) {}

    AppendResult append_message(std::string_view session_id, const std::string& message,
                                const std::optional<std::string>& sender,
                                std::int64_t now) override {
        // The quota is tested before old messages are dropped, so the room their removal would
        // free does not count. A refused message uses up no number, but its session has still been
        // created or marked active.
        std::lock_guard lock(mutex_);
        auto& session = session_for(session_id, now);
        auto refusal =
            quota_refusal(settings_.limits, session.bytes, total_bytes_, 0, message_cost(message));
        if (refusal != Refusal::none)
            return {refusal, 0};
        session.messages.push_back({++session.last_seq, sender, message});
        add_usage(session, message_cost(message));
        // Drops the oldest messages beyond the limit: with a limit of 3, appending number 4
        // removes number 1. last_seq is untouched, so numbers are not reused.
        while (session.messages.size() > settings_.limits.max_messages_per_session) {
            remove_usage(session, message_cost(session.messages.front().body));
            session.messages.pop_front();
        }
        return {Refusal::none, session.last_seq};
    }

    std::vector<StoredMessage> messages_after(std::string_view session_id,
                                              const MessageQuery& query) override {
        std::lock_guard lock(mutex_);
        std::vector<StoredMessage> found;
        auto it = sessions_.find(std::string(session_id));
        if (it == sessions_.end())
            return found;
        const auto& messages = it->second.messages;
        // Finds the first number above `after`: with messages 5, 6 and 7 and after = 6, reading
        // starts at 7.
        auto first = std::upper_bound(
            messages.begin(), messages.end(), query.after,
            [](std::int64_t after, const MemoryMessage& message) { return after < message.seq; });
        std::size_t bytes = 0;
        for (auto m = first; m != messages.end() && found.size() < query.max_count; ++m) {
            // Skipped messages count towards neither limit. A message without a sender never
            // matches, as `exclude` holds a value here.
            if (query.exclude && m->sender == query.exclude)
                continue;
            // The first message is taken whatever its size, so a reader can always get past a
            // large one. With max_bytes 100 and bodies of 150 and 10 bytes, only the first is
            // returned. Stopping, and not skipping to a smaller one, keeps a reader's next `after`
            // from passing over a message.
            if (!found.empty() && bytes + m->body.size() > query.max_bytes)
                break;
            bytes += m->body.size();
            found.push_back({m->seq, m->body});
        }
        return found;
    }

    // Reserves nothing: another upload may take the room afterwards, so put_chunk tests again
    // under its own lock.
    Refusal check_room(std::string_view session_id, std::uint64_t bytes,
                       const ChunkKey* replaced) override {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(std::string(session_id));
        if (it == sessions_.end()) {
            // An unknown session is judged as an empty one, without creating it.
            MemorySession none;
            return chunk_refusal(none, nullptr, bytes);
        }
        auto* old = replaced ? find_chunk(it->second, *replaced) : nullptr;
        return chunk_refusal(it->second, old, bytes);
    }

    Refusal put_chunk(const ChunkKey& key, const std::filesystem::path& bytes_file,
                      std::uint64_t size, std::int64_t now) override {
        // Read before the lock is taken, so a slow disk does not hold up other requests.
        auto bytes = read_whole_file(bytes_file, size);
        std::lock_guard lock(mutex_);
        auto& session = session_for(key.session_id, now);
        auto* old = find_chunk(session, key);
        auto refusal = chunk_refusal(session, old, size);
        if (refusal != Refusal::none)
            return refusal;
        // The old cost must come off now, while `old` still points to the old chunk; the
        // assignment below overwrites it in place.
        if (old)
            remove_usage(session, chunk_cost(*old));
        MemoryChunk chunk{std::move(bytes), now, ++next_generation_};
        add_usage(session, chunk_cost(chunk));
        session.chunks[{key.file_id, key.index}] = std::move(chunk);
        return Refusal::none;
    }

    std::optional<ChunkHandle> open_chunk(const ChunkKey& key) override {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(key.session_id);
        auto* chunk = it == sessions_.end() ? nullptr : find_chunk(it->second, key);
        if (!chunk)
            return std::nullopt;
        ChunkHandle handle;
        handle.generation = chunk->generation;
        handle.size = chunk->bytes->size();
        handle.bytes = chunk->bytes;
        return handle;
    }

    bool delete_chunk(const ChunkKey& key, std::optional<std::int64_t> generation) override {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(key.session_id);
        if (it == sessions_.end())
            return false;
        auto& session = it->second;
        auto chunk = session.chunks.find({key.file_id, key.index});
        if (chunk == session.chunks.end())
            return false;
        // With a generation given, a chunk that was replaced in the meantime is left alone.
        // Without one, whatever is stored under the key goes.
        if (generation && chunk->second.generation != *generation)
            return false;
        remove_usage(session, chunk_cost(chunk->second));
        session.chunks.erase(chunk);
        return true;
    }

    // Does not create a session. Taking the maximum keeps a clock that jumps back from making a
    // session look idle for longer.
    void touch(std::string_view session_id, std::int64_t now) override {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(std::string(session_id));
        if (it != sessions_.end())
            it->second.last_active = std::max(it->second.last_active, now);
    }

    SweepResult sweep(std::int64_t now) override {
        std::lock_guard lock(mutex_);
        SweepResult result;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            MemorySession& session = it->second;
            // The limit itself counts as expired: with 60 idle seconds and last activity at 100,
            // the session goes at 160. Its chunks are not added to chunks_expired.
            if (now - session.last_active >= settings_.expiry.session_idle_seconds) {
                ++result.sessions_expired;
                remove_usage(session, session.bytes);
                // Saved before the erase. If a session removed at number 7 is made again, it
                // continues at 8, so a client still asking with after = 7 sees the new messages.
                seq_floor_ = std::max(seq_floor_, session.last_seq);
                it = sessions_.erase(it);
                continue;
            }
            // A chunk's age counts from its upload, so neither reads nor other activity in the
            // session prolong its life.
            result.chunks_expired += std::erase_if(session.chunks, [&](const auto& item) {
                if (now - item.second.stored_at < settings_.expiry.chunk_ttl_seconds)
                    return false;
                remove_usage(session, chunk_cost(item.second));
                return true;
            });
            ++it;
        }
        return result;
    }

  private:
    // A session made again after it expired numbers on above every removed session.
    MemorySession& session_for(std::string_view session_id, std::int64_t now) {
        // The caller must hold mutex_. The reference stays valid while other sessions are added,
        // but not once a sweep has erased this one.
        auto [it, made] = sessions_.try_emplace(std::string(session_id));
        if (made)
            it->second.last_seq = seq_floor_;
        it->second.last_active = std::max(it->second.last_active, now);
        return it->second;
    }

    // The chunk limit applies only to a new key, since a replacement leaves the count as it is.
    // For the quota, the replaced chunk's cost is passed along with the new one's.
    Refusal chunk_refusal(const MemorySession& session, const MemoryChunk* old,
                          std::uint64_t size) const {
        if (!old && session.chunks.size() >= settings_.limits.max_chunks_per_session)
            return Refusal::too_many_chunks;
        return quota_refusal(settings_.limits, session.bytes, total_bytes_,
                             old ? chunk_cost(*old) : 0, size + CHUNK_OVERHEAD_BYTES);
    }

    static MemoryChunk* find_chunk(MemorySession& session, const ChunkKey& key) {
        auto it = session.chunks.find({key.file_id, key.index});
        return it == session.chunks.end() ? nullptr : &it->second;
    }

    void add_usage(MemorySession& session, std::uint64_t bytes) {
        session.bytes += bytes;
        total_bytes_ += bytes;
    }

    // The totals are unsigned, so taking off more than was added would wrap round to a huge value
    // and make the session look full.
    void remove_usage(MemorySession& session, std::uint64_t bytes) {
        session.bytes -= bytes;
        total_bytes_ -= bytes;
    }

    const StoreSettings settings_;
    std::mutex mutex_;
    std::unordered_map<std::string, MemorySession> sessions_;
    // The sum of `bytes` over all sessions; add_usage and remove_usage change both together.
    std::uint64_t total_bytes_ = 0;
    std::int64_t next_generation_ = 0;
    // The highest last_seq of any removed session. One number for the whole store saves keeping a
    // record of each removed session.
    std::int64_t seq_floor_ = 0;
};

}  // namespace

std::unique_ptr<RelayStore> make_memory_store(StoreSettings settings) {
    return std::make_unique<MemoryStore>(settings);
}

}  // namespace maelstrand::relay
