// Waiters: the requests a relay holds until something arrives for them, per session: polls for
// new messages of the session, and downloads of one chunk that is not stored yet.
//
// A waiter is a wake function (from the HTTP server's long poll) registered under its session,
// for its messages or for one chunk; whoever stores a message or a chunk calls the matching
// notify, which calls the wake functions of the waiters the item is for (each only posts work
// to its connection, so notify returns at once). A poll that leaves out one sender's messages
// is not woken by that sender's posts: its re-read would find nothing. A session holds at most
// `per_session` waiters at once, so that one session cannot tie up the relay's connections and
// memory.
//
// Threading: every member is safe to call from any thread at once; wake functions are called
// under the list's lock and must not call back into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "services/relay/relay_store.h"

namespace maelstrand::relay {

class Waiters : public std::enable_shared_from_this<Waiters> {
  public:
    static std::shared_ptr<Waiters> create(std::size_t per_session) {
        return std::shared_ptr<Waiters>(new Waiters(per_session));
    }

    // The returned object keeps the waiter registered until it is destroyed; null when the
    // session already holds `per_session` waiters.
    // `exclude`: the sender whose messages the poll leaves out, if any.
    std::shared_ptr<void> wait_for_messages(const std::string& session_id,
                                            std::optional<std::string> exclude,
                                            std::function<void()> wake);
    std::shared_ptr<void> wait_for_chunk(const ChunkKey& key, std::function<void()> wake);

    // `sender`: the new message's sender member when that is text.
    void notify_messages(const std::string& session_id, const std::optional<std::string>& sender);
    void notify_chunk(const ChunkKey& key);

    std::size_t per_session() const { return per_session_; }

  private:
    explicit Waiters(std::size_t per_session) : per_session_(per_session) {}

    struct Waiter {
        std::string topic;  // empty for messages, "file_id/index" for a chunk
        std::function<void()> wake;
        std::optional<std::string> exclude;  // a message poll's left-out sender
    };
    // The list may go before the last held request lets go of its registration.
    struct Registration {
        Registration(std::weak_ptr<Waiters> waiters, std::string session, std::uint64_t waiter)
            : list(std::move(waiters)), session_id(std::move(session)), id(waiter) {}
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();
        std::weak_ptr<Waiters> list;
        std::string session_id;
        std::uint64_t id;
    };
    struct Session {
        std::unordered_map<std::uint64_t, Waiter> waiters;
    };

    std::shared_ptr<void> add(const std::string& session_id, Waiter waiter);
    void remove(const std::string& session_id, std::uint64_t id);
    void notify(const std::string& session_id, const std::string& topic,
                const std::optional<std::string>& sender);

    const std::size_t per_session_;
    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::unordered_map<std::string, Session> sessions_;
};

}  // namespace maelstrand::relay
