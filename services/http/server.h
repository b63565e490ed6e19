// HttpServer: an asynchronous HTTP/1.1 server for the services.
//
// One listening socket; each accepted connection is a keep-alive session that reads one request
// at a time, matches it against the Router, checks the route's body limit against the headers
// before any body byte is read, takes the body into memory or streams it to a temporary file,
// calls the handler and writes the reply with Content-Length. A connection waits at most
// `idle_timeout` for a request, `write_timeout` for a reader to take more of a reply, and
// `body_timeout` for a whole body however slowly it trickles. Each request gets an id and one
// access-log line on standard error (client address, method, path without query, status, body
// bytes in and out, milliseconds); headers are never logged, so tokens and keys stay out of
// the log.
//
// A handler may answer later (Response::later): the connection then holds the request without a
// thread until the handler's event, its time-out, the client's leaving or the server's shutdown,
// which answers every held request at once with its time-out reply.
//
// Bounds: at most `max_connections` at once; a newcomer beyond it takes the place of the
// connection idle the longest, or is told 503 when none is idle. When the process runs out of
// descriptors the server sheds idle connections, answers the waiting client with a closed
// connection from a descriptor it keeps in reserve, and backs off its accept loop, logging that
// at most once in a while. A request with a Transfer-Encoding other than plain "chunked" is
// refused (400) and its connection closed, since its body could not be told from the next
// request. A refused body is read and dropped up to a bound before the connection closes, so a
// client that sends its whole body before reading sees the status, not a reset.
//
// Threading: `threads` threads run one io_context; every connection has its own strand, so the
// handlers of one connection never overlap while many connections are served in parallel.
// stop() may be called from any thread; run() blocks the calling thread until the server is
// done. The server is made and destroyed on one thread, which keeps SIGINT and SIGTERM blocked
// in between when signals are handled. SIGINT and SIGTERM (when handled) start the same shutdown as
// stop(): no new connections, idle connections close at once, requests in flight may finish within
// `shutdown_grace`, then run() returns.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "services/http/router.h"

namespace maelstrand::http {

struct ServerOptions {
    std::string listen_address = "127.0.0.1";  // an IP address or a host name
    std::uint16_t port = 0;                    // 0 picks a free port
    unsigned threads = 2;
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
    std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds body_timeout = std::chrono::minutes(15);
    // 0: derived from the descriptor limit at listen().
    std::size_t max_connections = 0;
    std::chrono::milliseconds shutdown_grace = std::chrono::seconds(5);
    // Where bodies of streaming routes are written while they arrive. Put it on the file system
    // the handlers move the files to, so that a rename suffices.
    std::filesystem::path upload_dir;
    bool handle_signals = true;
    bool access_log = true;
};

struct ListenAddress {
    std::string host;  // numeric form
    bool loopback = false;
};

// SIGINT and SIGTERM, the signals a server with `handle_signals` takes for its clean shutdown.
// A thread started before the server exists blocks them, so that they reach the server's own.
sigset_t shutdown_signals();

// Raises the soft limit of open descriptors to the hard one (every connection holds one, an
// upload or a download another); returns the soft limit now in force.
std::uint64_t raise_descriptor_limit();

// Resolves an address or host name the way the server will bind it (the first result).
// Throws std::runtime_error when it does not resolve.
ListenAddress resolve_listen_address(const std::string& host);

class HttpServer {
  public:
    HttpServer(ServerOptions options, Router router);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds (with SO_REUSEADDR, so a restart can take the port again at once) and listens.
    // Returns the bound port. Throws std::runtime_error on failure.
    std::uint16_t listen();
    // "http://HOST:PORT" of the bound socket, IPv6 hosts in brackets.
    std::string url() const;
    void run();
    void stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace maelstrand::http
