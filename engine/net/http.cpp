/*
 * Holds the HTTP rules that do not depend on a transport library. While a request is built, its
 * headers pass check_header; as a reply is read, its raw lines go in arrival order through
 * add_header_line into the list that HttpResponse::header later searches. The rest are small
 * conveniences over HttpConnection and over the backend's own form escaping. Nothing here keeps
 * state between calls.
 */
#include "net/http.h"

#include <algorithm>
#include <cmath>

#include "core/text_util.h"
#include "net/http_common.h"

namespace maelstrand {
namespace http_common {

// The size test turns the prefix comparison into equality; without it "Accept-Encoding" would
// match "Accept".
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_with_ignoring_case(a, b);
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return same_name(header.first, name); });
}

std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    // Text of blanks alone ends here, so the second search below always finds a character.
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

namespace {

void check_header_part(std::string_view part, std::string_view name) {
    // The explicit length keeps the NUL in the set; a view of the bare literal would end before
    // it.
    if (part.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        throw std::invalid_argument("Invalid HTTP header: " + std::string(name));
    }
}

}  // namespace

void check_header(const std::string& name, const std::string& value) {
    if (name.empty() || name.find(':') != std::string::npos)
        throw std::invalid_argument("Invalid HTTP header: " + name);
    check_header_part(name, name);
    check_header_part(value, name);
}

void add_header_line(HttpHeaders& headers, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim (100) or redirect reply came before; keep only the last.
        headers.clear();
        return;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        if (!headers.empty()) {
            auto folded = trim_blanks(line);
            headers.back().second += " ";
            headers.back().second += folded;
        }
        return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                         std::string(trim_blanks(line.substr(colon + 1))));
}

double bounded_timeout_seconds(double timeout_seconds) {
    // Zero or a negative value becomes 0.001; infinity and NaN become a million seconds, about
    // eleven and a half days.
    return std::isfinite(timeout_seconds) ? std::max(timeout_seconds, 0.001) : 1e6;
}

}  // namespace http_common

using namespace http_common;

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name))
            return value;
    }
    return std::nullopt;
}

HttpResponse http_perform_once(const HttpRequest& request) {
    HttpConnection connection;
    // The copy still points at the caller's body bytes, since the body is a span.
    HttpRequest fresh = request;
    fresh.fresh_connection = true;
    return connection.perform(fresh);
}

std::string HttpUrl::origin() const {
    return scheme + "://" + host + ":" + std::to_string(port);
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Testing the output is enough to place "&": even a field with empty name and value has
        // already written "=".
        if (!out.empty())
            out += '&';
        append_form_escaped(out, name);
        out += '=';
        append_form_escaped(out, value);
    }
    return out;
}

}  // namespace maelstrand
