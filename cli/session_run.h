// SessionRun: one connection of the command-line client, from the pasted invite to a clean
// exit, with the same shape as the desktop client's: a connect worker calls start(), the
// session's threads post their events to one queue, and the main thread alone drains it,
// prints and acts on the session. What a command does with the events (send files, take
// offers, chat) is a SessionCommand.
//
// Shutdown, whatever the reason: stop() the session, print the events its threads post on their
// way out ("chat_sent", "Canceled sending ...") until its "stopped" event, and wait for the
// connect worker, each with a bound.
// Should a thread still run after the bound, the process ends without running destructors, so
// that nothing is freed under a running thread.
//
// Threading: main thread only, except the event sink and the connect worker, which only post.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cli/console.h"
#include "cli/input_reader.h"
#include "cli/signal_watcher.h"
#include "cli/transfer_view.h"
#include "core/event_queue.h"
#include "core/invite.h"
#include "core/sync.h"
#include "session/session.h"

namespace maelstrand::cli {

// The options every session command shares.
struct CommonOptions {
    std::string invite;          // an invite or a bare pair code, as given on the command line
    std::string invite_file;     // --invite-file: a file, or "-" for standard input
    std::string relay;           // relay for a bare pair code; empty: the built-in default
    std::string relay_key_file;  // relay access key; else MAELSTRAND_RELAY_KEY
    std::string ca_file;         // CA certificates for an https relay; empty: the system's
    std::string name;            // display name; the session makes "Peer" of a blank one
    bool json = false;
    std::string compat;    // "", "legacy", "hash-first" or "relay-only"
    double timeout = 0.0;  // seconds; 0 (not given): no limit
};

// What the intro announces for a --compat value.
std::set<std::string> compat_capabilities(const std::string& compat);

class SessionRun;

// One command's reactions. Each returns an exit code to end the run, or nullopt to go on.
class SessionCommand {
  public:
    virtual ~SessionCommand() = default;
    virtual std::optional<int> on_event(const std::string& type, const json& payload) = 0;
    virtual std::optional<int> on_input(const std::string&) { return std::nullopt; }
    virtual std::optional<int> on_input_closed() { return std::nullopt; }
    // About four times a second, and after every item.
    virtual std::optional<int> on_tick() { return std::nullopt; }
    // The exit code of a run ended by the first SIGINT or SIGTERM.
    virtual int on_interrupt() = 0;
    // Shows an event that arrived during the shutdown; it must not act on the session.
    virtual void show_late_event(const std::string&, const json&) {}
    virtual bool reads_input() const { return false; }
    // Whether --timeout bounds the whole run (true) or only the pairing (false).
    virtual bool timeout_covers_run() const { return true; }
};

class SessionRun {
  public:
    // Reads the invite and builds the session. Fails with CliFailure: EXIT_BAD_INVITE for an
    // unreadable invite, EXIT_USAGE for an unreadable relay key file, EXIT_RELAY_FAILED for an
    // unusable relay address.
    explicit SessionRun(const CommonOptions& options);
    ~SessionRun();
    SessionRun(const SessionRun&) = delete;
    SessionRun& operator=(const SessionRun&) = delete;

    // Connects and runs `command` until it, a failure, the timeout or a signal ends the run;
    // returns the exit code.
    int execute(SessionCommand& command);

    SecureSession& session() { return *session_; }
    Console& console() { return console_; }
    TransferTable& transfers() { return transfers_; }
    bool paired() const { return paired_; }
    // Whether what this side sends now reaches a peer that knows who we are: its intro arrived
    // ("peer"), or it stayed away PEER_INTRO_WAIT after the pairing. The engine's send worker
    // waits only briefly for the intro and takes a peer without one for an old client, and the
    // peer names our chat lines by our intro, so offers and held lines wait for this.
    bool peer_introduced_or_overdue() const;
    const std::string& peer_name() const { return peer_name_; }
    // Writes a row change and shows it as the transfer's progress or final line.
    void show_transfer(const std::string& id, const TransferTable::Change& change);

  private:
    void start_connect_worker();
    std::optional<int> handle(SessionCommand& command, const QueuedEvent& item);
    std::optional<int> dispatch(SessionCommand& command, const QueuedEvent& item);
    // The common part of every event: JSON line or human lines, rows, pairing state.
    void show_event(const std::string& type, const json& payload);
    void show_row(const std::string& id, const std::optional<TransferRow>& before,
                  const std::optional<TransferRow>& after);
    int timed_out();
    static bool is_client_event(const std::string& type);
    int shut_down(int exit_code, SessionCommand* command);

    CommonOptions options_;
    // What the relay will see of us: neither a relay token (a bare pair code) nor a key.
    bool no_relay_access_ = false;
    std::shared_ptr<EventQueue> queue_ = EventQueue::create();
    // Before any thread exists, so that every thread inherits the blocked signals.
    SignalWatcher signals_{queue_};
    Console console_;
    TransferTable transfers_;
    std::shared_ptr<SecureSession> session_;
    std::shared_ptr<ThreadGroup> workers_ = ThreadGroup::create();
    std::unique_ptr<InputReader> input_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool paired_ = false;
    bool introduced_ = false;
    std::optional<std::chrono::steady_clock::time_point> paired_at_;
    // Before the pairing: hellos that did not authenticate. After the second the user hears,
    // once, that the codes probably differ, and the repeats are not shown any more.
    int ignored_hellos_ = 0;
    bool shut_down_ = false;
    std::string peer_name_ = "Peer";
};

}  // namespace maelstrand::cli
