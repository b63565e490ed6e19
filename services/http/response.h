// One HTTP reply as a handler builds it: status, content type, extra headers and a body that is
// either text in memory or an open file sent as it is read.
//
// Every reply carries Content-Length. Error replies (status 400 and above) are short text/plain
// bodies, made with Response::error.
//
// Threading: a response is built by one handler and then owned by the connection that sends it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/http/file_reply_body.h"
#include "services/http/files.h"

namespace maelstrand::http {

struct Response;

// A reply the handler cannot give yet. The connection keeps the request, costing no thread,
// until `ready` gives a reply, `max_wait` passes or the server stops (then `expired` gives it),
// or the client goes away (then nothing is sent). `subscribe` runs first, on the connection's
// thread, with a wake function that anyone may call from any thread, as often as they like,
// to make the connection ask `ready` again; what it returns is kept until the hold ends, so
// that its destruction can take the wake function back. `ready` and `expired` run on the
// connection's thread, one at a time.
struct LongPoll {
    std::chrono::milliseconds max_wait{0};
    std::function<std::shared_ptr<void>(std::function<void()> wake)> subscribe;
    std::function<std::optional<Response>()> ready;
    std::function<Response()> expired;
    // The reply when `subscribe` returns null: the request may not wait.
    std::function<Response()> refused;
};

struct Response {
    unsigned status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    // When set, the reply body is this file from its start to its end instead of `body`.
    std::optional<FileReplyBody::value_type> file;
    // When set (and `file` is not), the reply body is this text, shared instead of copied.
    std::shared_ptr<const std::string> shared_body;
    // Kept alive until the reply was sent or given up: whatever the handler set aside for it.
    std::shared_ptr<const void> hold;
    std::vector<std::pair<std::string, std::string>> headers;
    // Runs on the connection's thread once the whole body has been handed to the socket; never
    // when the send failed or was cut short.
    std::function<void()> on_sent;
    // The connection closes after this reply even when the client asked to keep it.
    bool close_connection = false;
    // When set, everything above is ignored: the reply comes later (see LongPoll).
    std::shared_ptr<LongPoll> long_poll;

    static Response json(const nlohmann::json& value, unsigned status = 200);
    // A JSON body that is already serialized.
    static Response json_text(std::string text, unsigned status = 200);
    static Response text(unsigned status, std::string body_text);
    static Response error(unsigned status, std::string message) {
        return text(status, std::move(message));
    }
    // Sends the file open in `fd` (its whole length as it is now). Throws std::system_error when
    // the descriptor cannot be read.
    static Response from_file(UniqueFd fd, std::string content_type);
    static Response later(LongPoll poll);
};

}  // namespace maelstrand::http
