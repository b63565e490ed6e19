// What the HTTP layer's backends (libcurl, WinHTTP) share, so that both frame requests and read
// replies by the same rules.
#pragma once

#include <string>
#include <string_view>

#include "net/http.h"

namespace maelstrand::http_common {

// Header names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b);
bool has_header(const HttpHeaders& headers, std::string_view name);
std::string_view trim_blanks(std::string_view text);

// Throws std::invalid_argument for a header that would break the request's framing: an empty
// name, a colon in the name, a line break or NUL in either part.
void check_header(const std::string& name, const std::string& value);

// Adds one raw header line of a reply. A status line starts the headers afresh (an interim or
// redirect reply came first), a folded line continues the previous header, a line without a
// colon is dropped.
void add_header_line(HttpHeaders& headers, std::string_view line);

// Appends `text` in the form encoding: every byte but the unreserved ones as %XX, a space as "+".
// Each backend has its own (libcurl's escaping where there is libcurl).
void append_form_escaped(std::string& out, std::string_view text);

// A request's time-out in seconds as the transports apply it: at least a millisecond, and
// practically unlimited for a value that is not finite.
double bounded_timeout_seconds(double timeout_seconds);

}  // namespace maelstrand::http_common
