/*
 * Calls the account service over HTTP and turns its replies into JSON or raw bytes. A JSON call
 * runs through json_call, which builds the request, service_exchange, which sends it and checks
 * the status, and ok_reply, which checks the body. Downloads stop before ok_reply, since their
 * body is the file itself. Transport failures, statuses from 400 up and replies without a true
 * `ok` become AccountServiceError. The methods only read the base URL and the timeout, so calls
 * share no changing state here.
 */
#include "net/account_client.h"

#include <optional>
#include <utility>

#include "core/text_util.h"
#include "net/http.h"
#include "net/relay_client.h"

namespace maelstrand {
namespace {

// Callers fill this by position, so the order of the fields matters. A missing payload sends no
// body, which is different from a payload holding JSON null.
struct JsonCall {
    std::string method;
    std::string path;  // with the query, if any
    std::optional<json> payload;
    std::string credential;  // empty: no Authorization header
};

// Paths are appended with a leading slash, so "a/b//" becomes "a/b" to avoid a doubled one. Text
// made only of slashes ends up empty.
std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

HttpRequest get_request(std::string url, double timeout) {
    HttpRequest request;
    request.url = std::move(url);
    request.timeout_seconds = timeout;
    return request;
}

// One request on a connection of its own, redirects followed. A request that produced no
// reply, or could not be sent at all (a header that would break the framing), fails with
// `failure_prefix` followed by the reason.
HttpResponse exchange(HttpRequest request, const std::string& failure_prefix) {
    request.follow_redirects = true;
    request.headers.emplace_back("User-Agent", std::string(USER_AGENT));
    try {
        return http_perform_once(request);
    } catch (const HttpTransportError& e) {
        throw AccountServiceError(failure_prefix + e.what());
    } catch (const std::invalid_argument& e) {
        throw AccountServiceError(failure_prefix + e.what());
    }
}

std::string reply_detail(const HttpResponse& response) {
    // The server may send any bytes; invalid ones are replaced so that the exception text is valid
    // UTF-8.
    return utf8_replace_invalid(response.body_text());
}

HttpResponse service_exchange(const std::string& base_url, HttpRequest request) {
    auto response =
        exchange(std::move(request), "Could not reach account service at " + base_url + ": ");
    // The reply's own text goes into the message, as in "Account service error 503: " followed by
    // the body.
    if (response.status >= 400) {
        throw AccountServiceError("Account service error " + std::to_string(response.status) +
                                  ": " + reply_detail(response));
    }
    return response;
}

json ok_reply(const HttpResponse& response) {
    auto text = response.body_text();
    // Parsing runs with exceptions off and marks bad input as discarded. Invalid UTF-8 is given
    // the same mark, so one test below covers both.
    auto reply =
        is_valid_utf8(text) ? json::parse(text, nullptr, false) : json(json::value_t::discarded);
    if (reply.is_discarded())
        throw AccountServiceError("Account service returned invalid JSON.");
    // A bare number or an array is valid JSON but has no members to look up.
    if (!reply.is_object())
        throw AccountServiceError("Account service returned an invalid response.");
    auto ok = reply.find("ok");
    // A reply with a good status can still be a refusal: {"ok": false, "error": "expired"} throws
    // "expired", and without an error text the general sentence is used.
    if (ok == reply.end() || !json_truthy(*ok)) {
        auto error = member_text_or_empty(reply, "error");
        throw AccountServiceError(error.empty() ? "Account service request failed." : error);
    }
    return reply;
}

json json_call(const std::string& base_url, double timeout, const JsonCall& call) {
    auto request = get_request(base_url + call.path, timeout);
    request.method = call.method;
    // This assigns the whole header list, so it must come before the Authorization header is
    // added.
    request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    if (!call.credential.empty())
        request.headers.emplace_back("Authorization", "Bearer " + call.credential);
    std::string body;
    if (call.payload) {
        // Written compactly. Invalid UTF-8 in a string is replaced, where the default handler
        // would throw a JSON exception that callers of this client do not expect.
        body = call.payload->dump(-1, ' ', false, json::error_handler_t::replace);
        request.body = as_body(body);
    }
    return ok_reply(service_exchange(base_url, std::move(request)));
}

}  // namespace

AccountServiceClient::AccountServiceClient(const std::string& base_url, double timeout)
    : base_url_(without_trailing_slashes(base_url)), timeout_(timeout) {}

json AccountServiceClient::create_invite(const std::string& account_credential,
                                         std::string_view session_id) const {
    // Trimming drops a line end pasted along with the credential, which would break the header. A
    // credential of blanks alone becomes empty and is sent without an Authorization header.
    return json_call(
        base_url_, timeout_,
        {"POST", "/v1/invites", json{{"session_id", session_id}}, trim_text(account_credential)});
}

json AccountServiceClient::refresh_contact(std::string_view contact_token) const {
    // The token in the body is all that identifies the caller; no credential is sent.
    return json_call(base_url_, timeout_,
                     {"POST", "/v1/contacts/refresh", json{{"contact_token", contact_token}}, {}});
}

json AccountServiceClient::check_update(std::string_view platform,
                                        std::string_view current_version) const {
    // Encoding keeps a version such as "1.2+3" whole, because a bare plus would be read as a
    // space. The platform goes into the path as it is and must already suit a URL.
    auto query = form_urlencode({{"version", std::string(current_version)}});
    return json_call(base_url_, timeout_,
                     {"GET", "/v1/updates/" + std::string(platform) + "?" + query, {}, {}});
}

Bytes AccountServiceClient::download_update(std::string_view platform) const {
    auto url = base_url_ + "/v1/updates/" + std::string(platform) + "/download";
    // The whole download is held in memory, and the same timeout applies as for the short calls.
    return service_exchange(base_url_, get_request(std::move(url), timeout_)).body;
}

Bytes AccountServiceClient::download_absolute(const std::string& url) const {
    // The address is used as given, without the base URL. Calling exchange directly lets the
    // messages name the download server instead of the account service.
    auto response =
        exchange(get_request(url, timeout_), "Could not download update from " + url + ": ");
    if (response.status >= 400) {
        throw AccountServiceError("Download server error " + std::to_string(response.status) +
                                  ": " + reply_detail(response));
    }
    // A member of a local is not moved by a plain return, so std::move spares a copy of the whole
    // download.
    return std::move(response.body);
}

}  // namespace maelstrand
