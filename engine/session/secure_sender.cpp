/*
 * Passes each envelope through a shared ticket: enqueue() puts it on the queue, next() takes it
 * off and marks it posting, run() seals and posts it, and finish() records the outcome for wait()
 * and the callback. The ticket's state, changed only under the mutex, settles the race between a
 * waiter giving up and the sender taking the envelope. open() must come before enqueue(), which
 * otherwise returns a ticket that has already failed.
 */
#include "session/secure_sender.h"

#include <chrono>
#include <stdexcept>

#include "session/transfer_records.h"

namespace maelstrand {

// A ticket goes from queued to posting to finished, from queued straight to finished when refused,
// or from queued to abandoned when its waiter gives up. Kind and payload stay unchanged after
// construction, so run() reads them without the lock.
class SecureSender::Ticket {
  public:
    enum class State { queued, posting, finished, abandoned };

    Ticket(std::string kind_, json payload_, Done done_)
        : kind(std::move(kind_)), payload(std::move(payload_)), done(std::move(done_)) {}

    std::string kind;
    json payload;
    Done done;
    State state = State::queued;
    std::exception_ptr failure;
};

namespace {

std::exception_ptr refusal(const char* text) {
    return std::make_exception_ptr(std::runtime_error(text));
}

// A throwing callback is swallowed here; otherwise it would break out of run() and leave the
// tickets behind it unfinished.
void call_done(const SecureSender::Done& done, std::exception_ptr failure) {
    if (!done)
        return;
    try {
        done(std::move(failure));
    } catch (...) {
    }
}

}  // namespace

SecureSender::SecureSender(Encrypt encrypt, Post post)
    : encrypt_(std::move(encrypt)), post_(std::move(post)) {}

SecureSender::~SecureSender() = default;

void SecureSender::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
}

void SecureSender::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

void SecureSender::wake() {
    // A waiter holds this lock from testing its cancellation until it sleeps, so the wake cannot
    // fall between the two and be lost.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
    posted_.notify_all();
}

std::shared_ptr<SecureSender::Ticket> SecureSender::enqueue(std::string kind, json payload,
                                                            Done done) {
    auto ticket = std::make_shared<Ticket>(std::move(kind), std::move(payload), std::move(done));
    std::exception_ptr refused;
    {
        std::lock_guard lock(mutex_);
        if (!open_) {
            refused = refusal("Secure session is not ready.");
        } else if (stopping_ || refusing_) {
            refused = refusal("The session was stopped.");
        } else {
            queue_.push_back(ticket);
        }
        // A refused ticket is already finished, so a later wait() on it rethrows the refusal at
        // once.
        if (refused) {
            ticket->state = Ticket::State::finished;
            ticket->failure = refused;
        }
    }
    if (refused) {
        call_done(ticket->done, refused);
    } else {
        changed_.notify_all();
    }
    return ticket;
}

std::shared_ptr<SecureSender::Ticket> SecureSender::next() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A stop alone does not end the loop: null is returned only when the queue is empty too.
        changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty())
            return nullptr;
        auto ticket = std::move(queue_.front());
        queue_.pop_front();
        if (ticket->state == Ticket::State::abandoned)
            continue;
        if (refusing_) {
            // finish() takes the same non-recursive mutex and runs the callback, so the lock is
            // let go first.
            lock.unlock();
            finish(ticket, refusal("The session was stopped before the message was sent."));
            lock.lock();
            continue;
        }
        ticket->state = Ticket::State::posting;
        return ticket;
    }
}

void SecureSender::run() {
    while (auto ticket = next()) {
        std::exception_ptr failure;
        try {
            // Sealing happens at the post, not at queueing, so it uses the keys of that moment; a
            // failed sealing counts as a failed post.
            post_(encrypt_(ticket->kind, ticket->payload));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Before the stop a failure costs only its own ticket. With A, B and C queued at the
            // stop and B failing, A is posted, B keeps its own error and next() refuses C.
            std::lock_guard lock(mutex_);
            if (stopping_)
                refusing_ = true;
        }
        finish(ticket, failure);
    }
    std::deque<std::shared_ptr<Ticket>> left;
    {
        std::lock_guard lock(mutex_);
        refusing_ = true;
        left.swap(queue_);
    }
    for (auto& ticket : left)
        finish(ticket, refusal("The session was stopped before the message was sent."));
}

void SecureSender::finish(const std::shared_ptr<Ticket>& ticket, std::exception_ptr failure) {
    {
        std::lock_guard lock(mutex_);
        ticket->state = Ticket::State::finished;
        ticket->failure = failure;
        posted_.notify(ticket.get());
    }
    call_done(ticket->done, std::move(failure));
}

void SecureSender::wait(const std::shared_ptr<Ticket>& ticket, double seconds,
                        const Cancelled& cancelled) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    std::unique_lock lock(mutex_);
    auto finished = [&] { return ticket->state == Ticket::State::finished; };
    // While the post runs it cannot be taken back, so only a queued envelope gives way.
    bool ended = posted_.wait_until(lock, ticket.get(), deadline, [&] {
        return finished() || (ticket->state == Ticket::State::queued && cancelled());
    });
    // The outcome is looked at before the cancellation, so a post that completed is reported as
    // such even if the caller cancelled meanwhile.
    if (finished()) {
        if (ticket->failure)
            std::rethrow_exception(ticket->failure);
        return;
    }
    // next() skips an abandoned ticket, and its callback never runs. A ticket already posting is
    // left alone, so its envelope may still arrive after a time-out.
    if (ticket->state == Ticket::State::queued)
        ticket->state = Ticket::State::abandoned;
    if (ended)
        throw TransferCancelled();
    throw std::runtime_error("Timed out waiting for the relay to take a message.");
}

}  // namespace maelstrand
