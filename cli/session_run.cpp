/*
 * Drives one session for one command from a single loop. A worker starts the session, and the
 * worker, the session and the input reader all report through one queue; execute() takes the
 * events one at a time, shows them and asks the command whether the run is over. An exit code from
 * the command, a failed connect or the deadline leads to shut_down(), which stops the session,
 * shows what still arrives and waits for the workers. The destructor calls it too, and only the
 * first call does the work. The members that track pairing and transfers change only on the loop's
 * thread and need no lock.
 */
#include "cli/session_run.h"

#include <cstdio>
#include <cstdlib>

#include "cli/client_events.h"
#include "cli/display_text.h"
#include "cli/key_source.h"
#include "cli/outcome.h"
#include "core/text_util.h"
#include "state/config.h"

namespace maelstrand::cli {
namespace {

using Clock = std::chrono::steady_clock;

// The longest the loop sleeps, so that on_tick() runs even when no event comes.
constexpr auto TICK_INTERVAL = std::chrono::milliseconds(250);
constexpr auto PEER_INTRO_WAIT = std::chrono::seconds(10);
// How long a shutdown waits for the session's threads (a cancelled send deletes its chunks
// from the relay first) and for a connect worker still inside start().
constexpr double SHUTDOWN_WAIT_SECONDS = 10.0;
constexpr const char* RELAY_KEY_VARIABLE = "MAELSTRAND_RELAY_KEY";
constexpr const char* IGNORED_PEER_PREFIX = "Ignored unauthenticated peer";
constexpr int IGNORED_HELLOS_BEFORE_HINT = 2;
constexpr const char* CODES_DIFFER =
    "Someone is on this code's relay session, but its code does not match: the pair codes (or "
    "invites) on the two sides probably differ. Check that both use the same, complete one.";
constexpr int HTTP_UNAUTHORIZED = 401;
constexpr int HTTP_FORBIDDEN = 403;
constexpr const char* RELAY_NEEDS_ACCESS =
    "This relay admits only invited sessions: a bare pair code is not enough. Create an invite "
    "with `maelstrand invite` and use it on both sides, or give the relay's access key with "
    "--relay-key-file FILE or MAELSTRAND_RELAY_KEY. (The relay said: ";

PairInvite read_invite(const std::string& text) {
    try {
        return parse_invite(text);
    } catch (const std::invalid_argument& error) {
        throw CliFailure(EXIT_BAD_INVITE, error.what());
    }
}

// The invite's own relay, else the one given for a bare pair code, else the built-in default.
std::string relay_for(const PairInvite& invite, const std::string& given) {
    if (!invite.relay_url.empty())
        return invite.relay_url;
    std::string relay = trim_text(given);
    return relay.empty() ? default_relay_url() : relay;
}

// An error without an id concerns the session as a whole and must not touch the transfer table.
bool is_transfer_of(const json& payload) {
    return !json_text(payload, "id").empty();
}

}  // namespace

// Chooses what the session announces to the peer. "legacy" announces nothing, "relay-only" the
// full set without direct transfers, and a value not named here gets the full set.
std::set<std::string> compat_capabilities(const std::string& compat) {
    if (compat == "legacy")
        return {};
    if (compat == "hash-first") {
        std::set<std::string> names = STREAMING_CAPABILITIES;
        names.insert(DIRECT_TRANSFER_CAPABILITY);
        return names;
    }
    std::set<std::string> names = INTRO_CAPABILITIES;
    if (compat == "relay-only")
        names.erase(DIRECT_TRANSFER_CAPABILITY);
    return names;
}

SessionRun::SessionRun(const CommonOptions& options) : options_(options), console_(options.json) {
    PairInvite invite = read_invite(options_.invite);
    std::string relay_key = read_key(options_.relay_key_file, RELAY_KEY_VARIABLE);
    // Kept for the connect worker, which explains a refusal differently when neither a token nor a
    // key was given.
    no_relay_access_ = invite.relay_token.empty() && relay_key.empty();
    SessionOptions session_options;
    session_options.capabilities = compat_capabilities(options_.compat);
    session_options.ca_file = options_.ca_file;
    // The session is only created here; execute() has a worker start it.
    try {
        session_ = SecureSession::create(relay_for(invite, options_.relay), invite.pair_code,
                                         options_.name, queue_->sink_for(), relay_key,
                                         invite.relay_token, std::move(session_options));
    } catch (const std::exception& error) {
        throw CliFailure(EXIT_RELAY_FAILED, error.what());
    }
}

// Covers a run that was left by an exception, for example when packing a folder failed before
// execute(). After a finished execute() this does nothing. No command is passed because it may
// already be destroyed.
SessionRun::~SessionRun() {
    shut_down(EXIT_OK, nullptr);
}

void SessionRun::start_connect_worker() {
    // The worker takes copies of the handles and the flag instead of `this`, so it touches no
    // member of the run from its own thread.
    workers_->spawn([session = session_, queue = queue_, bare = no_relay_access_] {
        try {
            session->start();
            queue->post(CONNECTED_EVENT, json::object());
        } catch (const RelayError& error) {
            // A 401 or 403 without any access given gets the longer text, whose last parenthesis
            // is closed here. With a key or token the relay's own words are enough.
            bool refused = error.status() == HTTP_UNAUTHORIZED || error.status() == HTTP_FORBIDDEN;
            std::string text = bare && refused
                                   ? std::string(RELAY_NEEDS_ACCESS) + error.what() + ")"
                                   : std::string(error.what());
            // The loop learns of a failed start only from the queue, so both handlers post an
            // event that carries the exit code with the text.
            queue->post(CONNECT_FAILED_EVENT,
                        {{"text", text}, {"exit_code", int(EXIT_RELAY_FAILED)}});
        } catch (const std::exception& error) {
            queue->post(CONNECT_FAILED_EVENT,
                        {{"text", error.what()}, {"exit_code", int(EXIT_RELAY_FAILED)}});
        }
    });
}

int SessionRun::execute(SessionCommand& command) {
    if (options_.timeout > 0) {
        deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(options_.timeout));
    }
    // Other commands leave standard input alone.
    if (command.reads_input())
        input_ = std::make_unique<InputReader>(queue_);
    start_connect_worker();
    for (;;) {
        auto wake = Clock::now() + TICK_INTERVAL;
        // With 100 ms left before the deadline the loop waits 100 ms and not the full 250.
        if (deadline_)
            wake = std::min(wake, *deadline_);
        std::optional<int> result;
        if (auto item = queue_->pop_until(wake)) {
            result = handle(command, *item);
            // For a command whose timeout covers only the pairing, the limit is lifted as soon as
            // the session is ready.
            if (item->type == "ready" && !command.timeout_covers_run()) {
                deadline_.reset();
            }
        }
        // Runs after every event without a result, not just after an idle wait. A result from an
        // event or a tick also wins over a timeout due in the same round.
        if (!result)
            result = command.on_tick();
        if (!result && deadline_ && Clock::now() >= *deadline_)
            result = timed_out();
        if (result)
            return shut_down(*result, &command);
    }
}

// Events come from the peer; one that cannot be handled is reported and the run goes on.
std::optional<int> SessionRun::handle(SessionCommand& command, const QueuedEvent& item) {
    try {
        return dispatch(command, item);
    } catch (const std::exception& error) {
        console_.line("Error: could not handle a " + item.type + " event: " + error.what());
        return std::nullopt;
    }
}

std::optional<int> SessionRun::dispatch(SessionCommand& command, const QueuedEvent& item) {
    // The events handled up to show_event() return early, so they appear neither in the JSON
    // output nor in the command's on_event().
    if (item.type == CONNECT_FAILED_EVENT) {
        console_.failure(json_text(item.payload, "text"));
        return static_cast<int>(_safe_int(item.payload.value("exit_code", json(0))));
    }
    if (item.type == INPUT_LINE_EVENT)
        return command.on_input(json_text(item.payload, "text"));
    if (item.type == INPUT_CLOSED_EVENT)
        return command.on_input_closed();
    if (item.type == INTERRUPT_EVENT) {
        console_.line("Stopping.");
        return command.on_interrupt();
    }
    // Shown first, so that introduced_ and the transfer rows are up to date when the command sees
    // the event.
    show_event(item.type, item.payload);
    return command.on_event(item.type, item.payload);
}

bool SessionRun::is_client_event(const std::string& type) {
    return type.starts_with("cli.");
}

int SessionRun::timed_out() {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", options_.timeout);
    console_.failure(std::string("Timed out after ") + seconds + " s.");
    return EXIT_TIMED_OUT;
}

void SessionRun::show_event(const std::string& type, const json& payload) {
    // Comes before any filtering, so the JSON output also has the events whose text is held back
    // below.
    console_.json_line(type, payload);
    const std::string text = json_text(payload, "text");
    if (type == "ready") {
        paired_ = true;
        // Only the first "ready" sets the time; a later one does not restart the wait for the
        // peer's intro.
        if (!paired_at_)
            paired_at_ = Clock::now();
    } else if (type == "peer") {
        introduced_ = true;
        std::string name = json_text(payload, "name");
        peer_name_ = name.empty() ? "Peer" : name;
    }
    if (type == "transfer" || type == "received" || type == "cancelled" ||
        (type == "error" && is_transfer_of(payload))) {
        std::string id = json_text(payload, "id");
        const TransferRow* known = transfers_.find(id);
        // A copy, because the update below can change the row the pointer refers to, and
        // show_row() needs the old status for comparison.
        std::optional<TransferRow> before = known ? std::optional(*known) : std::nullopt;
        std::optional<TransferRow> after;
        if (type == "transfer") {
            after = transfers_.apply_progress(payload);
        } else if (type == "received") {
            after = transfers_.apply_received(payload);
        } else {
            after = transfers_.apply_ended(payload, type == "cancelled" ? "Canceled" : "Failed");
        }
        show_row(id, before, after);
        // Progress is shown by its row alone. The other events go on, so that their text is
        // printed as well.
        if (type == "transfer")
            return;
    }
    // Recognised by the start of the session's message, so the prefix must match its wording. The
    // first such error is printed alone, the second is followed by the hint about differing codes,
    // and from the third on they are silent until pairing.
    if (type == "error" && !paired_ && text.starts_with(IGNORED_PEER_PREFIX)) {
        if (++ignored_hellos_ > IGNORED_HELLOS_BEFORE_HINT)
            return;
        console_.line("Error: " + text);
        if (ignored_hellos_ == IGNORED_HELLOS_BEFORE_HINT)
            console_.line(CODES_DIFFER);
        return;
    }
    if (type == "error") {
        console_.line("Error: " + text);
    } else if ((type == "log" || type == "ready" || type == "peer" || type == "received" ||
                type == "cancelled") &&
               !text.empty()) {
        console_.line(text);
    }
    if (type == "ready") {
        std::string fingerprint = json_text(payload, "fingerprint");
        if (!fingerprint.empty())
            console_.line("Read it to each other in groups: " + group_fingerprint(fingerprint));
    }
}

bool SessionRun::peer_introduced_or_overdue() const {
    // The wait counts from pairing and not from the start of the run, so before "ready" the peer
    // is never overdue.
    return introduced_ || (paired_at_ && Clock::now() - *paired_at_ >= PEER_INTRO_WAIT);
}

void SessionRun::show_row(const std::string& id, const std::optional<TransferRow>& before,
                          const std::optional<TransferRow>& after) {
    if (!after)
        return;
    if (after->finished()) {
        console_.finish(id, plain_progress_line(after->view()));
    } else {
        // The last argument is true for a new row or a changed status, and false when just the
        // numbers moved.
        console_.progress(id, after->view(), !before || before->status != after->status);
    }
}

// Lets a caller change a row itself and have it shown by the same rules as a session event.
void SessionRun::show_transfer(const std::string& id, const TransferTable::Change& change) {
    const TransferRow* known = transfers_.find(id);
    std::optional<TransferRow> before = known ? std::optional(*known) : std::nullopt;
    show_row(id, before, transfers_.upsert(id, change));
}

int SessionRun::shut_down(int exit_code, SessionCommand* command) {
    if (shut_down_)
        return exit_code;
    shut_down_ = true;
    session_->stop();
    // What the threads report on their way out ("chat_sent", "Canceled sending ..."), up to the
    // session's last event. Only shown: the exit code is settled and the session must not start
    // anything new.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(SHUTDOWN_WAIT_SECONDS));
    bool ended = false;
    // Ends at the session's last event, or when pop_until() reaches the deadline and returns
    // nothing.
    while (auto item = queue_->pop_until(deadline)) {
        if (item->type == STOPPED_EVENT) {
            ended = true;
            break;
        }
        // A typed line or another interrupt has no one left to handle it.
        if (is_client_event(item->type))
            continue;
        show_event(item->type, item->payload);
        if (command)
            command->show_late_event(item->type, item->payload);
    }
    // wait_idle() stands first so that it runs even when the last event never came; the other way
    // round, && would skip it. Both waits have their own limit, so a shutdown can take about 10 +
    // 10 seconds.
    ended = workers_->wait_idle(SHUTDOWN_WAIT_SECONDS) && ended;
    input_.reset();
    if (!ended) {
        console_.failure("Some background work did not end in time; exiting anyway.");
        // _Exit() need not flush the streams, so this is done first. It runs no destructors, which
        // could otherwise block on a thread that is still busy or take away objects it uses.
        std::fflush(nullptr);
        std::_Exit(exit_code);
    }
    return exit_code;
}

}  // namespace maelstrand::cli
