/*
 * Keeps, under one mutex, tables keyed by file id through which one thread hands a peer's message
 * to another that waits for it. The remember methods store a value and notify the waiters on that
 * id; the waiting methods sleep in wakeups_ until their test passes, the deadline comes or
 * cancellation holds, then look at the table again to decide the result. Acknowledgements,
 * receipts and resumes are stored only for a tracked id, so tracking has to come before the
 * message can arrive. Hashes and direct failures need no tracking.
 */
#include "session/transfer_signals.h"

#include <chrono>

namespace maelstrand {
namespace {

// Stands in for the entry of an untracked id, so an `open` test sees an empty set instead of
// needing a case of its own.
const std::set<std::int64_t> no_acks;

// The cast turns fractional seconds into whole clock ticks and drops what is left below one tick:
// with nanosecond ticks, 0.25 becomes 250,000,000. A steady clock keeps waits unaffected by
// changes to the system time.
std::chrono::steady_clock::time_point deadline_after(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
}

}  // namespace

void TransferSignals::track_acks(const std::string& file_id) {
    std::lock_guard lock(mutex_);
    // Assignment, unlike emplace, also empties the set of an id that was tracked before.
    acks_[file_id] = {};
}

void TransferSignals::forget_acks(const std::string& file_id) {
    if (file_id.empty())
        return;
    std::lock_guard lock(mutex_);
    acks_.erase(file_id);
    // A waiter on this id now runs its test again, against the empty set.
    wakeups_.notify(file_id);
}

void TransferSignals::remember_ack(const std::string& file_id, std::int64_t index) {
    std::lock_guard lock(mutex_);
    auto tracked = acks_.find(file_id);
    if (tracked == acks_.end())
        return;
    tracked->second.insert(index);
    wakeups_.notify(file_id);
}

bool TransferSignals::window_open(const std::string& file_id, const WindowOpen& open) const {
    std::lock_guard lock(mutex_);
    auto entry = acks_.find(file_id);
    return open(entry == acks_.end() ? no_acks : entry->second);
}

bool TransferSignals::wait_for_window(const std::string& file_id, const WindowOpen& open,
                                      double seconds, const Cancelled& cancelled) {
    // Looks the id up on every call, because forget_acks() can erase the entry during the wait and
    // leave a kept iterator dangling.
    auto is_open = [&] {
        auto entry = acks_.find(file_id);
        return open(entry == acks_.end() ? no_acks : entry->second);
    };
    std::unique_lock lock(mutex_);
    wakeups_.wait_until(lock, file_id, deadline_after(seconds),
                        [&] { return is_open() || cancelled(); });
    // The wait also ends on timeout or cancellation, so the test decides once more. A window that
    // is open by now counts even if the wait was cancelled.
    return is_open();
}

void TransferSignals::remember_hash(const std::string& file_id, const std::string& sha256) {
    std::lock_guard lock(mutex_);
    hashes_[file_id] = sha256;
    wakeups_.notify(file_id);
}

std::optional<std::string> TransferSignals::take_hash(const std::string& file_id, double seconds,
                                                      const Cancelled& cancelled) {
    std::unique_lock lock(mutex_);
    wakeups_.wait_until(lock, file_id, deadline_after(seconds),
                        [&] { return hashes_.count(file_id) > 0 || cancelled(); });
    auto stored = hashes_.find(file_id);
    if (stored == hashes_.end())
        return std::nullopt;
    std::string sha256 = std::move(stored->second);
    // The entry goes with the hash, so a second take waits for a new one.
    hashes_.erase(stored);
    return sha256;
}

void TransferSignals::track_receipt(const std::string& file_id) {
    std::lock_guard lock(mutex_);
    // emplace leaves an existing entry alone: tracking an id twice keeps a receipt that has
    // already arrived.
    receipts_.emplace(file_id, std::nullopt);
}

void TransferSignals::forget_receipt(const std::string& file_id) {
    std::lock_guard lock(mutex_);
    receipts_.erase(file_id);
}

bool TransferSignals::remember_receipt(const std::string& file_id, Receipt receipt) {
    std::lock_guard lock(mutex_);
    auto tracked = receipts_.find(file_id);
    if (tracked == receipts_.end())
        return false;
    tracked->second = std::move(receipt);
    wakeups_.notify(file_id);
    return true;
}

std::optional<TransferSignals::Receipt> TransferSignals::wait_for_receipt(
    const std::string& file_id, double seconds, const Cancelled& cancelled) {
    std::unique_lock lock(mutex_);
    auto arrived = [&] {
        auto tracked = receipts_.find(file_id);
        return tracked != receipts_.end() && tracked->second.has_value();
    };
    wakeups_.wait_until(lock, file_id, deadline_after(seconds),
                        [&] { return arrived() || cancelled(); });
    if (!arrived())
        return std::nullopt;
    // This is a copy, so the receipt stays for further waits until forget_receipt(). The check
    // above ensures that the subscript finds an entry and inserts none.
    return receipts_[file_id];
}

void TransferSignals::track_resume(ResumeRole role, const std::string& file_id) {
    std::lock_guard lock(mutex_);
    resumes(role).emplace(file_id, std::nullopt);
}

void TransferSignals::forget_resume(ResumeRole role, const std::string& file_id) {
    std::lock_guard lock(mutex_);
    resumes(role).erase(file_id);
}

void TransferSignals::remember_resume(ResumeRole role, const std::string& file_id, Resume resume) {
    std::lock_guard lock(mutex_);
    auto tracked = resumes(role).find(file_id);
    if (tracked == resumes(role).end())
        return;
    tracked->second = std::move(resume);
    wakeups_.notify(file_id);
}

std::optional<TransferSignals::Resume> TransferSignals::take_resume(ResumeRole role,
                                                                    const std::string& file_id,
                                                                    double seconds,
                                                                    const Cancelled& cancelled) {
    std::unique_lock lock(mutex_);
    auto& table = resumes(role);
    auto arrived = [&] {
        auto tracked = table.find(file_id);
        return tracked != table.end() && tracked->second.has_value();
    };
    // With zero or negative seconds this only polls: it takes what is already there and never
    // sleeps.
    if (seconds > 0)
        wakeups_.wait_until(lock, file_id, deadline_after(seconds),
                            [&] { return arrived() || cancelled(); });
    if (!arrived())
        return std::nullopt;
    std::optional<Resume> taken;
    // The swap leaves nullopt under the key, so the id stays tracked and can receive another
    // message. Moving from the optional would leave it holding a value, and arrived() would report
    // the same message again.
    taken.swap(table[file_id]);
    return taken;
}

void TransferSignals::remember_direct_failure(const std::string& file_id) {
    std::lock_guard lock(mutex_);
    direct_failures_.insert(file_id);
    wakeups_.notify(file_id);
}

void TransferSignals::forget_direct_failure(const std::string& file_id) {
    if (file_id.empty())
        return;
    std::lock_guard lock(mutex_);
    direct_failures_.erase(file_id);
    wakeups_.notify(file_id);
}

bool TransferSignals::direct_failed(const std::string& file_id) const {
    std::lock_guard lock(mutex_);
    return direct_failures_.count(file_id) > 0;
}

void TransferSignals::wake() {
    std::lock_guard lock(mutex_);
    wakeups_.notify_all();
}

}  // namespace maelstrand
