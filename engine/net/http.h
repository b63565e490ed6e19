// The engine's HTTP client layer: one thin wrapper shared by the service clients, over libcurl
// (WinHTTP on Windows, with the system's certificate checks).
//
// An HttpConnection keeps at most one connection alive between requests (HTTP/1.1 keep-alive), so a
// caller that wants a persistent connection keeps the object and a caller that wants a fresh one
// per call uses http_perform_once(). A request's timeout is a socket-style limit (connecting, and
// no progress for that long while sending or receiving), never a limit on the whole transfer, so a
// large body over a slow link is not cut off while it keeps moving.
//
// Failures: a transfer that does not produce a complete reply (resolving, connecting, TLS, a
// broken or stalled connection, a malformed reply) throws HttpTransportError with libcurl's
// text (the WinHTTP backend words the same failures the same way). Every HTTP reply, whatever its
// status, is returned: status policy belongs to the caller.
//
// Threading: an HttpConnection belongs to one thread at a time. Process-wide set-up is done
// once, thread-safely, before the first connection is made; free functions are safe from any
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace maelstrand {

// No complete HTTP reply arrived: the text says why (libcurl's own description).
class HttpTransportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Process-wide set-up of the HTTP library; runs once however often and from however many threads it
// is called. Every HttpConnection calls it, so callers only need it to set up early.
void http_global_init();

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent as given. libcurl's own defaults for Accept, Content-Type and Expect are suppressed
    // unless set here; Host and Content-Length are supplied by the transport.
    HttpHeaders headers;
    // Not copied: the bytes must stay valid until the call returns. Absent means no body.
    std::optional<std::span<const std::byte>> body;
    double timeout_seconds = 20.0;
    bool follow_redirects = false;
    // Extra trust anchors (a PEM bundle) for self-hosted services; empty uses the system store.
    std::string ca_file;
    // Opens a new connection even when an idle one could be reused. libcurl silently sends a
    // request again when a reused connection turns out dead before any reply byte; on a new
    // connection it never does, which is what keeps a non-repeatable request to one send.
    bool fresh_connection = false;
};

struct HttpResponse {
    long status = 0;
    // 10 for HTTP/1.0, 11 for HTTP/1.1, 20 for HTTP/2, 30 for HTTP/3.
    int http_version = 0;
    // Of the final reply only (interim and redirect replies are dropped), in arrival order.
    HttpHeaders headers;
    Bytes body;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    std::string body_text() const { return to_text(body); }
};

// Ends, from any thread, the requests that were sent with it: once interrupt() was called, a
// request in progress fails within moments with HttpTransportError and every later one fails
// before it is sent. For requests that may wait long for their reply (a relay's held poll), so
// that the caller need not wait for them when it stops.
class HttpInterrupt {
  public:
    void interrupt();
    bool interrupted() const;

  private:
    friend class HttpConnection;
    // A transport registers how to wake the request it has in progress; false when already
    // interrupted. The wake-up is called under the interrupt's lock and must not block.
    bool enter(const void* request, std::function<void()> wake);
    void leave(const void* request);

    mutable std::mutex mutex_;
    bool interrupted_ = false;
    std::vector<std::pair<const void*, std::function<void()>>> active_;
};

// The longest a request sent with an HttpInterrupt should ask the server to hold it: unbounded
// where an interrupt ends a request in progress (libcurl), a few seconds where it only stops
// the requests not yet sent (WinHTTP), so that a stop never waits long for a hold to end.
double http_hold_limit_seconds();

class HttpConnection {
  public:
    HttpConnection();
    ~HttpConnection();
    HttpConnection(HttpConnection&&) noexcept;
    HttpConnection& operator=(HttpConnection&&) noexcept;

    // Sends one request, reusing the idle connection when it fits. Throws HttpTransportError
    // when no complete reply arrives, std::invalid_argument for a header that would break the
    // request's framing (a line break or NUL inside a name or value).
    HttpResponse perform(const HttpRequest& request);
    // The same, ended early by `interrupt`. Both kinds share the connection kept alive, so a
    // caller that alternates them (a held poll, then a post) keeps one connection open.
    HttpResponse perform(const HttpRequest& request, HttpInterrupt& interrupt);

  private:
    HttpResponse run(const HttpRequest& request, HttpInterrupt* interrupt);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The parts of an absolute http or https address that a request needs. The port is the scheme's
// default when the address names none; credentials, query and fragment are dropped.
struct HttpUrl {
    std::string scheme;
    std::string host;  // IPv6 literals keep their brackets
    int port = 0;
    std::string path;  // as written (still percent-encoded), "/" when absent

    // scheme://host:port, the address a request path is appended to.
    std::string origin() const;
};

// Absent for anything but an http or https address that names a host.
std::optional<HttpUrl> parse_http_url(const std::string& url);

// One request on a connection of its own, closed afterwards.
HttpResponse http_perform_once(const HttpRequest& request);

// application/x-www-form-urlencoded text of the fields, in the given order.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

// A span over text or bytes, for HttpRequest::body.
inline std::span<const std::byte> as_body(std::string_view text) {
    return std::as_bytes(std::span<const char>(text.data(), text.size()));
}
inline std::span<const std::byte> as_body(const Bytes& bytes) {
    return std::as_bytes(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

}  // namespace maelstrand
