/*
 * Maps the relay's HTTP routes to store calls. Session routes first pass admit, which checks the
 * path's identifiers, then access, then marks the session active; uploads are also tested for room
 * before and after their body comes in. Readers who allow a wait get a long poll that looks in the
 * store again when woken, and posting a message or storing a chunk gives that wake-up after the
 * store has accepted it. Handlers rely on admit having run.
 */
#include "services/relay/relay_service.h"

#include <atomic>
#include <charconv>
#include <chrono>

#include "core/crypto.h"
#include "core/json_util.h"
#include "services/relay/relay_ids.h"

namespace maelstrand::relay {

namespace {

using http::Response;
using verb = http::bhttp::verb;

constexpr std::string_view MESSAGES_PATH = "/v1/sessions/{session_id}/messages";
constexpr std::string_view CHUNK_PATH = "/v1/sessions/{session_id}/files/{file_id}/chunks/{index}";
// Deeper nesting than any message of the protocol; bounds the recursion of writing it out.
constexpr int MAX_MESSAGE_DEPTH = 64;

// Not to be called with Refusal::none: whatever is not one of the two session limits is answered
// as a full relay.
Response refusal_reply(Refusal refusal) {
    if (refusal == Refusal::session_full) {
        return Response::error(507, "Session storage limit reached");
    }
    if (refusal == Refusal::too_many_chunks) {
        return Response::error(507, "Session chunk limit reached");
    }
    return Response::error(507, "Relay storage is full");
}

// A missing parameter means 0, so reading starts at the oldest message. The whole text must be a
// number: "12x" stops the parser at the x and is refused.
std::optional<std::int64_t> parse_after(const std::optional<std::string>& text) {
    if (!text)
        return 0;
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || ptr != end || text->empty())
        return std::nullopt;
    return value;
}

// The stored object with its number added in front. Stored text is an object written by the
// JSON writer without a seq member, so the splice cannot produce a duplicate member.
void append_with_seq(std::string& out, const StoredMessage& message) {
    out += "{\"seq\":";
    out += std::to_string(message.seq);
    // Replaces the stored opening brace: {"a":1} with number 5 becomes {"seq":5,"a":1}. The empty
    // object is just two characters and needs only the closing brace, without a comma.
    if (message.body.size() > 2) {
        out += ',';
        out.append(message.body, 1, std::string::npos);
    } else {
        out += '}';
    }
}

Response too_many_waits() {
    return Response::error(429, "Too many waiting requests for this session");
}

}  // namespace

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

RelayService::RelayService(RelayStore& store, const AccessPolicy& access, RelayLimits limits,
                           RelayIdentity identity)
    : store_(store),
      access_(access),
      limits_(limits),
      identity_(std::move(identity)),
      reply_budget_(limits.max_held_reply_bytes),
      waiters_(Waiters::create(limits.max_waits_per_session)) {}

// The handlers and hooks capture `this`, so the service must outlive the router and the server
// that takes it over.
void RelayService::add_routes(http::Router& router) {
    auto bind = [this](Response (RelayService::*handler)(http::Request&)) {
        return [this, handler](http::Request& request) { return (this->*handler)(request); };
    };
    auto admit = [this](const http::Request& request) { return this->admit(request); };
    http::RouteOptions plain{0, false, admit, {}};

    // Built once, when the routes are added, and copied into the handler. A client finds "wait"
    // only when the relay allows waiting.
    json health = {{"ok", true}, {"service", "maelstrand-relay"}};
    if (limits_.max_wait_seconds > 0)
        health["wait"] = limits_.max_wait_seconds;
    if (!identity_.node_name.empty())
        health["node"] = identity_.node_name;
    // Has no admit hook, so it answers without credentials and touches no session.
    router.add(verb::get, "/health", [health](http::Request&) { return Response::json(health); });
    router.add(verb::post, MESSAGES_PATH, bind(&RelayService::post_message),
               {limits_.max_message_bytes, false, admit, {}});
    router.add(verb::get, MESSAGES_PATH, bind(&RelayService::get_messages), plain);
    router.add(verb::post, CHUNK_PATH, bind(&RelayService::put_chunk),
               {limits_.max_chunk_bytes, true,
                [this](const http::Request& request) { return admit_upload(request); },
                [this](const http::Request& request, std::uint64_t received) {
                    return check_upload(request, received);
                }});
    router.add(verb::get, CHUNK_PATH, bind(&RelayService::get_chunk), plain);
    router.add(verb::delete_, CHUNK_PATH, bind(&RelayService::delete_chunk), plain);
}

std::optional<Response> RelayService::admit(const http::Request& request) const {
    auto session_id = request.param("session_id");
    if (!is_session_id(session_id))
        return Response::error(400, "Invalid session id");
    auto file_id = request.param("file_id");
    // Message routes have neither parameter, so both read as empty and the file checks are
    // skipped. If either is present, both must be valid.
    if (!file_id.empty() || !request.param("index").empty()) {
        if (!valid_file_id(file_id))
            return Response::error(400, "Invalid file id");
        if (!parse_chunk_index(request.param("index"), limits_.max_chunk_index)) {
            return Response::error(400, "Invalid chunk index");
        }
    }
    if (auto denied = access_.check(request, session_id)) {
        return Response::error(denied->status, std::move(denied->text));
    }
    // Comes last, so that a refused request cannot keep an idle session from expiring.
    store_.touch(session_id, unix_now());
    return std::nullopt;
}

std::optional<Response> RelayService::admit_upload(const http::Request& request) const {
    if (auto refusal = admit(request))
        return refusal;
    if (!request.content_length)
        return std::nullopt;  // checked when the body is in
    auto key = chunk_key(request);
    // Passing the key lets the store take into account the chunk that this upload would replace.
    auto refusal = store_.check_room(key.session_id, *request.content_length, &key);
    if (refusal != Refusal::none)
        return refusal_reply(refusal);
    return std::nullopt;
}

// Repeats the test with the size actually received, which for an upload without a declared length
// is the first test of its size.
std::optional<Response> RelayService::check_upload(const http::Request& request,
                                                   std::uint64_t received) const {
    auto key = chunk_key(request);
    auto refusal = store_.check_room(key.session_id, received, &key);
    if (refusal != Refusal::none)
        return refusal_reply(refusal);
    return std::nullopt;
}

// Call only after admit has accepted the request: value() throws if the index does not parse.
ChunkKey RelayService::chunk_key(const http::Request& request) const {
    return {std::string(request.param("session_id")), std::string(request.param("file_id")),
            parse_chunk_index(request.param("index"), limits_.max_chunk_index).value()};
}

Response RelayService::post_message(http::Request& request) {
    // Tested on the raw text, before a deeply nested value is built in memory.
    if (json_nests_deeper_than(request.body, MAX_MESSAGE_DEPTH)) {
        return Response::error(400, "Message nests too deeply");
    }
    // With exceptions turned off, malformed JSON comes back as a discarded value and gets a 400
    // like any other non-object.
    auto message = json::parse(request.body, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        return Response::error(400, "Message must be a JSON object");
    }
    // A number sent by the client is removed, because append_with_seq adds the real one and relies
    // on there being no other.
    message.erase("seq");
    std::optional<std::string> sender;
    // A sender that is not a string stays in the body but counts as absent for filtering.
    if (auto it = message.find("sender"); it != message.end() && it->is_string()) {
        sender = it->get<std::string>();
    }
    // Compact output turns an empty object into exactly {}, which the size test in append_with_seq
    // relies on. The replace handler keeps invalid UTF-8 from throwing here.
    auto text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    auto result = store_.append_message(request.param("session_id"), text, sender, unix_now());
    if (result.refusal != Refusal::none)
        return refusal_reply(result.refusal);
    // Must follow the append: a reader woken earlier could look, find nothing and go back to
    // waiting.
    waiters_->notify_messages(std::string(request.param("session_id")), sender);
    json reply = {{"ok", true}, {"seq", result.seq}};
    if (!identity_.node_name.empty())
        reply["node"] = identity_.node_name;
    return Response::json(reply);
}

// Gives the time to hold the request, or the 400 to send. Zero means an immediate answer; when
// waiting is turned off the text is not even parsed, so a malformed one is ignored.
std::variant<std::chrono::milliseconds, Response> RelayService::requested_wait(
    const std::optional<std::string>& text) const {
    using std::chrono::milliseconds;
    if (limits_.max_wait_seconds <= 0 || !text)
        return milliseconds(0);
    double seconds = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, seconds);
    // Written as a negation so that "nan", which from_chars accepts, is refused too; a plain
    // seconds < 0 would let it through.
    if (text->empty() || ec != std::errc() || ptr != end || !(seconds >= 0)) {
        return Response::error(400, "Wait must be a number of seconds");
    }
    // Capped before the conversion, so that "inf" or a huge number cannot overflow the integer.
    // With a limit of 30, "2.5" gives 2500 ms and "45" gives 30000 ms; "0.0004" is cut to 0 and
    // does not wait.
    seconds = std::min(seconds, static_cast<double>(limits_.max_wait_seconds));
    return milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// Without `even_empty`, nothing found yields no reply, which is how a long poll learns to keep
// waiting. With it there is always a reply, so callers may dereference the result directly.
std::optional<Response> RelayService::messages_reply(const std::string& session_id,
                                                     const MessageQuery& asked, bool even_empty) {
    MessageQuery query = asked;
    // What other replies already hold for their readers is not there to take; with nothing
    // left, the store still gives one message.
    auto granted = reply_budget_.reserve_up_to(limits_.max_reply_bytes);
    auto reserved = reply_budget_.hold(granted);
    query.max_bytes = static_cast<std::size_t>(granted);
    auto messages = store_.messages_after(session_id, query);
    if (messages.empty() && !even_empty)
        return std::nullopt;
    std::string body = "{\"messages\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0)
            body += ',';
        append_with_seq(body, messages[i]);
    }
    body += "]}";
    // Frees the stored copies now that the body contains them, so that both are not kept in memory
    // longer than needed.
    messages.clear();
    reply_budget_.add(body.size());
    auto reply = Response::json_text(std::move(body));
    // This hold travels with the reply, while `reserved` ends with this function. The size is read
    // from the reply because `body` has been moved from.
    reply.hold = reply_budget_.hold(reply.body.size());
    return reply;
}

Response RelayService::get_messages(http::Request& request) {
    auto after = parse_after(request.query("after"));
    if (!after)
        return Response::error(400, "Parameter after must be an integer");
    auto wait = requested_wait(request.query("wait"));
    if (auto* refusal = std::get_if<Response>(&wait))
        return std::move(*refusal);
    MessageQuery query;
    query.after = *after;
    query.exclude = request.query("exclude");
    // An empty value means no exclusion; otherwise it would hide messages whose sender is the
    // empty string.
    if (query.exclude && query.exclude->empty())
        query.exclude.reset();
    query.max_count = limits_.messages_per_reply;
    std::string session_id(request.param("session_id"));
    auto hold = std::get<std::chrono::milliseconds>(wait);
    if (hold.count() == 0)
        return *messages_reply(session_id, query, true);
    http::LongPoll poll;
    poll.max_wait = hold;
    // A hold that ends with no message posted for it since its last look has nothing to give,
    // so it answers the empty list without asking the store again: most holds of an idle
    // session end so. The mark is set after the post's commit (it comes with the wake-up) and
    // cleared before each look, so a message a look could not see always leaves it set.
    auto posted = std::make_shared<std::atomic<bool>>(false);
    poll.subscribe = [waiters = waiters_, session_id, exclude = query.exclude,
                      posted](std::function<void()> wake) {
        return waiters->wait_for_messages(session_id, exclude, [posted, wake = std::move(wake)] {
            // The mark is set before the wake-up, because the look that wake() leads to may run at
            // once on another thread.
            posted->store(true);
            wake();
        });
    };
    poll.ready = [this, session_id, query, posted] {
        posted->store(false);
        return messages_reply(session_id, query, false);
    };
    poll.expired = [this, session_id, query, posted] {
        if (!posted->exchange(false))
            return Response::json_text("{\"messages\":[]}");
        return *messages_reply(session_id, query, true);
    };
    poll.refused = too_many_waits;
    return Response::later(std::move(poll));
}

Response RelayService::put_chunk(http::Request& request) {
    auto key = chunk_key(request);
    // The store has the last word on room, as the earlier checks reserved none. Waiting readers
    // are told only once the chunk can be opened.
    auto refusal = store_.put_chunk(key, request.body_file.path(), request.body_size, unix_now());
    if (refusal != Refusal::none)
        return refusal_reply(refusal);
    waiters_->notify_chunk(key);
    return Response::json({{"ok", true}});
}

// Looks once and gives nothing when the chunk is absent. The store hands out either an open file
// or shared bytes, and the reply takes whichever is set.
std::optional<Response> RelayService::chunk_reply(const ChunkKey& key, bool retain) {
    auto chunk = store_.open_chunk(key);
    if (!chunk)
        return std::nullopt;
    Response reply;
    if (chunk->file) {
        reply = Response::from_file(std::move(chunk->file), "application/octet-stream");
    } else {
        reply.content_type = "application/octet-stream";
        reply.shared_body = chunk->bytes;
    }
    if (!retain) {
        // The deletion waits for the sent callback and names the generation that was read. If
        // generation 4 is being sent while the chunk is uploaded again as 5, the deletion of 4
        // finds no match and the new upload stays.
        reply.on_sent = [this, key, generation = chunk->generation] {
            store_.delete_chunk(key, generation);
        };
    }
    return reply;
}

Response RelayService::get_chunk(http::Request& request) {
    auto key = chunk_key(request);
    std::optional<std::string> wait_text;
    if (auto header = request.header(WAIT_HEADER); !header.empty())
        wait_text = std::string(header);
    auto wait = requested_wait(wait_text);
    if (auto* refusal = std::get_if<Response>(&wait))
        return std::move(*refusal);
    bool retain = request.header(RETAIN_CHUNK_HEADER) == "1";
    // Looks before any hold is set up, so a chunk that is already there is answered at once,
    // whatever wait was asked for.
    if (auto reply = chunk_reply(key, retain))
        return std::move(*reply);
    auto hold = std::get<std::chrono::milliseconds>(wait);
    if (hold.count() == 0)
        return Response::error(404, "Chunk not found");
    http::LongPoll poll;
    poll.max_wait = hold;
    poll.subscribe = [waiters = waiters_, key](std::function<void()> wake) {
        return waiters->wait_for_chunk(key, std::move(wake));
    };
    // A wake-up is no promise: if another reader's delivery has already removed the chunk, this
    // look finds nothing and the hold goes on.
    poll.ready = [this, key, retain] { return chunk_reply(key, retain); };
    poll.expired = [] { return Response::error(404, "Chunk not found"); };
    poll.refused = too_many_waits;
    return Response::later(std::move(poll));
}

Response RelayService::delete_chunk(http::Request& request) {
    // Names no generation, so it removes whatever is stored now. A chunk that is already gone
    // still gives "ok", with "deleted" false, so a client may repeat the request.
    bool deleted = store_.delete_chunk(chunk_key(request));
    return Response::json({{"ok", true}, {"deleted", deleted}});
}

}  // namespace maelstrand::relay
