// One HTTP request as a handler sees it: method, path, query, the named path segments that the
// router matched, the headers and the body (in memory, or in a temporary file for routes that
// stream their bodies to disk).
//
// Threading: a request belongs to the connection that read it; a handler may use it only during
// its call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "services/http/files.h"

namespace maelstrand::http {

namespace bhttp = boost::beast::http;

// The values of a pattern's {named} segments, in pattern order.
class PathParams {
  public:
    void add(std::string name, std::string value) {
        items_.emplace_back(std::move(name), std::move(value));
    }
    // The value of `name`; empty when the pattern has no such segment.
    std::string_view get(std::string_view name) const;

  private:
    std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
    std::uint64_t id = 0;  // unique per server run, shown in the access log
    bhttp::verb method = bhttp::verb::unknown;
    std::string path;          // the target up to '?', undecoded
    std::string query_string;  // the target after '?', undecoded
    PathParams params;
    bhttp::fields headers;
    std::optional<std::uint64_t> content_length;  // from the headers, when the client gave one
    // The body of a route that keeps bodies in memory.
    std::string body;
    // The body of a route that streams bodies to disk (an empty file when the request has no
    // body). A handler may rename the file away; what is left is removed after the reply.
    TempFile body_file;
    std::uint64_t body_size = 0;

    // The header's value; empty when absent.
    std::string_view header(std::string_view name) const;
    // The form-decoded value of the first query parameter called `name`; absent when missing.
    std::optional<std::string> query(std::string_view name) const;
    std::string_view param(std::string_view name) const { return params.get(name); }
};

// Decodes application/x-www-form-urlencoded text: '+' is a space, %XX a byte; a malformed
// escape stays as it is.
std::string form_decode(std::string_view text);

}  // namespace maelstrand::http
