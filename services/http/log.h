// The services' log: one line per event on standard error, each line written whole so that
// lines of different threads never interleave. Callers must never pass a secret (a token, a key,
// a header value that carries either); the access log therefore records paths, never headers.
//
// Threading: safe from any thread.
#pragma once

#include <string_view>

namespace maelstrand::http {

// Writes "<UTC time> <line>\n".
void log_line(std::string_view line);

}  // namespace maelstrand::http
