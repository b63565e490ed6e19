/*
 * Keeps one table of waiters per session, guarded by one mutex, and wakes those a new message or
 * chunk concerns. Both kinds of wait go through the same add and notify paths and differ only in
 * their topic string. The handle a caller gets back owns the registration: destroying it removes
 * the waiter, and waking a waiter does not.
 */
#include "services/relay/waiters.h"

namespace maelstrand::relay {

namespace {

// The "/" keeps a chunk topic from ever being empty, so it cannot equal the "" topic of message
// polls. File "abc" with index 3 gives "abc/3".
std::string chunk_topic(const ChunkKey& key) {
    return key.file_id + "/" + std::to_string(key.index);
}

}  // namespace

std::shared_ptr<void> Waiters::wait_for_messages(const std::string& session_id,
                                                 std::optional<std::string> exclude,
                                                 std::function<void()> wake) {
    return add(session_id, Waiter{"", std::move(wake), std::move(exclude)});
}

std::shared_ptr<void> Waiters::wait_for_chunk(const ChunkKey& key, std::function<void()> wake) {
    return add(key.session_id, Waiter{chunk_topic(key), std::move(wake), std::nullopt});
}

void Waiters::notify_messages(const std::string& session_id,
                              const std::optional<std::string>& sender) {
    notify(session_id, "", sender);
}

void Waiters::notify_chunk(const ChunkKey& key) {
    notify(key.session_id, chunk_topic(key), std::nullopt);
}

std::shared_ptr<void> Waiters::add(const std::string& session_id, Waiter waiter) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        auto& session = sessions_[session_id];
        if (session.waiters.size() >= per_session_) {
            // The lookup above creates a missing session, so with a limit of 0 the new empty entry
            // has to be taken out again.
            if (session.waiters.empty())
                sessions_.erase(session_id);
            return nullptr;
        }
        id = next_id_++;
        session.waiters.emplace(id, std::move(waiter));
    }
    return std::make_shared<Registration>(weak_from_this(), session_id, id);
}

Waiters::Registration::~Registration() {
    if (auto waiters = list.lock())
        waiters->remove(session_id, id);
}

void Waiters::remove(const std::string& session_id, std::uint64_t id) {
    // Declared before the lock, so it is destroyed after the unlock: whatever the wake function
    // captured is released without the mutex held.
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(session_id);
    if (found == sessions_.end())
        return;
    if (auto waiter = found->second.waiters.find(id); waiter != found->second.waiters.end()) {
        dropped = std::move(waiter->second.wake);
        found->second.waiters.erase(waiter);
    }
    if (found->second.waiters.empty())
        sessions_.erase(found);
}

void Waiters::notify(const std::string& session_id, const std::string& topic,
                     const std::optional<std::string>& sender) {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(session_id);
    if (found == sessions_.end())
        return;
    for (auto& [id, waiter] : found->second.waiters) {
        if (waiter.topic != topic)
            continue;
        // Skips only when both names are present and equal; a message without a sender wakes every
        // message poll of the session.
        if (sender && waiter.exclude && *waiter.exclude == *sender)
            continue;
        waiter.wake();
    }
}

}  // namespace maelstrand::relay
