// SecureSender: the one ordered road of a session's secure envelopes to the relay. Chat lines,
// the intro and every control record of the transfers are queued here and posted one at a time,
// in the order they were queued, by the session's sender thread, which runs run() from the
// start of the session until stop() and keeps one connection to the relay alive between posts.
//
// A kept-alive connection may die between two posts unseen, and the HTTP layer then sends the
// post again on a new one; the relay may have stored the first copy already. The receiving
// session drops a secure envelope whose nonce it has already accepted, so such a copy is never
// seen twice.
//
// Who queues decides how to learn the outcome: a callback run on the sender thread after the post
// (chat, decline), or a wait on the ticket (a worker that must know its record reached the
// relay before it goes on). A wait is bounded and ends early, abandoning the envelope if it has
// not been posted yet, when the caller's cancellation test holds.
//
// stop(): nothing new is taken; what is queued is still posted in order, until the first post
// that fails, after which the rest is refused. Then run() returns.
//
// Threading: enqueue, wait, wake and stop from any thread; run on the sender thread alone. The
// lock guards the queue and the tickets only; no post, encryption or callback runs under it,
// apart from a waiter's cancellation test, which takes the session's cancel lock inside it.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/json_util.h"
#include "core/sync.h"

namespace maelstrand {

class SecureSender {
  public:
    // Makes the envelope of {kind, payload}; fails when the session has no keys.
    using Encrypt = std::function<json(const std::string& kind, const json& payload)>;
    using Post = std::function<void(const json& envelope)>;
    // After the post: a null failure for success.
    using Done = std::function<void(std::exception_ptr failure)>;
    using Cancelled = std::function<bool()>;
    class Ticket;

    SecureSender(Encrypt encrypt, Post post);
    ~SecureSender();
    SecureSender(const SecureSender&) = delete;
    SecureSender& operator=(const SecureSender&) = delete;

    // From now on enqueue() takes envelopes for run(); before, it refuses them.
    void open();
    // The sender thread's body.
    void run();
    void stop();

    // Queues {kind, payload}; `done`, when given, runs on the sender thread after the post, or
    // on the calling thread when the envelope is refused at once (not open, or stopped).
    std::shared_ptr<Ticket> enqueue(std::string kind, json payload, Done done = {});
    // Waits up to `seconds` for the ticket's post and rethrows its failure. Ends with
    // TransferCancelled when `cancelled()` holds first, and with a time-out failure when the
    // time runs out; either way an envelope not yet posted is then never posted.
    void wait(const std::shared_ptr<Ticket>& ticket, double seconds, const Cancelled& cancelled);
    // Wakes every waiter for a new look at its cancellation test.
    void wake();

  private:
    std::shared_ptr<Ticket> next();
    void finish(const std::shared_ptr<Ticket>& ticket, std::exception_ptr failure);

    const Encrypt encrypt_;
    const Post post_;
    std::mutex mutex_;
    std::condition_variable changed_;  // the sender thread's: something queued, or the stop
    // The waiters of each ticket: a post wakes only the worker waiting for it, not every worker
    // whose record is queued behind it.
    KeyedWakeups<const Ticket*> posted_;
    std::deque<std::shared_ptr<Ticket>> queue_;
    bool open_ = false;
    bool stopping_ = false;
    bool refusing_ = false;  // stopped and a post failed, or run() has returned
};

}  // namespace maelstrand
