/*
 * Ties each relay flag to a field of one settings object, so the values it holds beforehand are
 * the defaults and parsing writes over them in place. Registration itself reads no file and no
 * environment variable. Each check sees the text of its own option alone, so a rule that joins
 * several flags has to be applied to the filled object afterwards.
 */
#include "services/relay/settings.h"

#include <CLI/CLI.hpp>

#include "services/common/data_dir.h"

namespace maelstrand::relay {

namespace {

// CLI11 checks only text that was given, so 0 and -1 are refused while a default already in
// `value` goes untested. The help copies that default at this call, so the field must hold it by
// then.
template <class T>
void add_positive(CLI::App& app, const char* name, T& value, const char* help) {
    app.add_option(name, value, help)->capture_default_str()->check(CLI::PositiveNumber);
}

}  // namespace

// `s` must stay alive and in place until parsing is over, because the options and the --no-wait
// callback write through references to it.
void add_relay_options(CLI::App& app, RelaySettings& s) {
    app.add_option("--listen", s.listen, "Address to listen on")->capture_default_str();
    // A number above 65535 does not fit the field's type and fails the parse.
    app.add_option("--port", s.port, "TCP port (0 picks a free one)")->capture_default_str();
    app.add_option("--data-dir", s.data_dir,
                   "Folder for the database and chunk files "
                   "(default: $XDG_DATA_HOME/maelstrand-relay or ~/.local/share/maelstrand-relay)");
    app.add_option("--store", s.store, "Storage backend")
        ->capture_default_str()
        ->check(CLI::IsMember({"sqlite", "memory"}));
    app.add_option("--threads", s.threads, "I/O threads")
        ->capture_default_str()
        ->check(CLI::Range(1u, 256u));
    add_positive(app, "--idle-timeout", s.idle_timeout_seconds,
                 "Seconds a connection may wait for a request or a body's next bytes");
    add_positive(app, "--write-timeout", s.write_timeout_seconds,
                 "Seconds a reply may wait for its reader to take more");
    add_positive(app, "--body-timeout", s.body_timeout_seconds,
                 "Seconds within which a request body must arrive whole");
    // Not add_positive: the default 0 stands for a derived number, and the help would print it
    // although the check refuses a typed 0.
    app.add_option("--max-connections", s.max_connections,
                   "Connections served at once (default: up to 1024, as the descriptor limit "
                   "allows)")
        ->check(CLI::PositiveNumber);
    add_positive(app, "--max-held-reply-bytes", s.limits.max_held_reply_bytes,
                 "Message reply bytes held at once for readers that have not taken them");
    add_positive(app, "--max-wait", s.limits.max_wait_seconds,
                 "Longest hold, in seconds, of a poll or chunk download that asks to wait for "
                 "what it asks for");
    add_positive(app, "--max-waits-per-session", s.limits.max_waits_per_session,
                 "Requests held at once for one session");
    // CLI11 runs option callbacks in the order of registration, not of the command line. Kept
    // below --max-wait, this one writes last, so "--no-wait --max-wait 60" still ends with 0.
    // --max-wait itself refuses 0.
    app.add_flag_callback(
        "--no-wait", [&s] { s.limits.max_wait_seconds = 0; },
        "Answer every request at once, as a relay without waiting does");
    add_positive(app, "--max-message-bytes", s.limits.max_message_bytes, "Largest message body");
    add_positive(app, "--max-messages-per-session",
                 s.store_settings.limits.max_messages_per_session,
                 "Messages kept per session; the oldest are dropped beyond it");
    add_positive(app, "--messages-per-reply", s.limits.messages_per_reply,
                 "Most messages in one reply");
    add_positive(app, "--max-reply-bytes", s.limits.max_reply_bytes,
                 "Message bytes after which a reply stops growing");
    // The default is 64 * 1048576 + 28 = 67108892. A limit set here must also leave room for the
    // 28 bytes of nonce and tag.
    add_positive(app, "--max-chunk-bytes", s.limits.max_chunk_bytes, "Largest chunk body");
    add_positive(app, "--max-chunks-per-session", s.store_settings.limits.max_chunks_per_session,
                 "Chunks stored per session");
    add_positive(app, "--max-chunk-index", s.limits.max_chunk_index, "Highest chunk index");
    // Overheads count too: a chunk of 1 byte uses 4097 bytes, a message of 1 byte 129.
    add_positive(app, "--max-session-bytes", s.store_settings.limits.max_session_bytes,
                 "Bytes of messages and chunks stored per session");
    // Shared by all sessions: at the defaults, ten sessions of 2 GiB fill the 20 GiB.
    add_positive(app, "--max-total-bytes", s.store_settings.limits.max_total_bytes,
                 "Bytes of messages and chunks stored in all");
    add_positive(app, "--session-idle-ttl", s.store_settings.expiry.session_idle_seconds,
                 "Seconds without a request after which a session is emptied");
    add_positive(app, "--chunk-ttl", s.store_settings.expiry.chunk_ttl_seconds,
                 "Seconds after its upload at which a chunk is removed");
    add_positive(app, "--sweep-interval", s.sweep_interval_seconds,
                 "Seconds between automatic clean-ups");
    app.add_option("--access-key-file", s.access_key_file,
                   std::string("File whose first line is the access key that every request but "
                               "/health must carry (or set ") +
                       ACCESS_KEY_ENV + ")")
        ->check(CLI::ExistingFile);
    app.add_option("--token-secret-file", s.token_secret_file,
                   "The account service's token secret file: every session route then demands "
                   "\"X-Maelstrand-Relay-Token\" signed for the session of its path")
        ->check(CLI::ExistingFile);
    app.add_option("--accounts-file", s.accounts_file,
                   "The account service's accounts file (with --token-secret-file): relay tokens "
                   "of accounts no longer in it are refused at once instead of at their expiry")
        ->check(CLI::ExistingFile);
    app.add_option("--node-name", s.identity.node_name,
                   "Name of this node among relays behind one proxy, given in /health and in "
                   "message post replies (default: none)");
    app.add_flag("--allow-open", s.allow_open,
                 "Serve a non-loopback address without an access key or relay tokens");
    app.footer(
        "Access: with --token-secret-file each session route demands a valid, unexpired relay "
        "token for its own session; with an access key it demands the key; with both, either "
        "a valid token or the key admits. With neither the relay is open, which it accepts only "
        "on a loopback address or with --allow-open. /health is always open.");
}

// Kept out of registration, so that missing environment variables cannot fail a start that names
// --data-dir.
std::filesystem::path default_data_dir() {
    return files::default_service_data_dir("maelstrand-relay");
}

}  // namespace maelstrand::relay
