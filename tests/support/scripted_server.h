// Test support: a scripted HTTP/1.1 server on a loopback port, for wire behaviour the real
// services never show on purpose (HTTP/1.0 replies, dropped keep-alive connections, stalls,
// injected error replies).
//
// Threading: one thread accepts, one thread serves each connection and runs the script for its
// requests, so a script is called from several threads at once and must guard what it shares.
// The destructor stops every thread (each polls the stop flag at least every 20 ms) and joins
// them; a connection the script holds open ends then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "tests/support/net.h"

namespace maelstrand::test {

struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    int connection = 0;  // which accepted connection it came on, counted from 1

    std::optional<std::string> header(const std::string& name) const;
    bool is(std::string_view wanted_method, std::string_view target_part) const {
        return method == wanted_method && target.find(target_part) != std::string::npos;
    }
};

class ScriptedServer;

// One accepted connection, as the script sees it.
class ServerConnection {
  public:
    ServerConnection(ScriptedServer& server, int fd, int index)
        : server_(server), fd_(fd), index_(index) {}
    // The next request, or nothing once the peer has closed or the server stops.
    std::optional<Request> read_request();
    void send(std::string_view data);
    // Holds the connection silent until the server stops (bounded).
    void stall();

  private:
    bool fill();  // reads more bytes into buffer_; false on end of stream or stop
    ScriptedServer& server_;
    UniqueFd fd_;
    int index_;
    std::string buffer_;
};

// Answers one request on the connection; returns whether to keep the connection open.
using Script = std::function<bool(ServerConnection&, const Request&)>;

// A loopback HTTP/1.1 server that plays `script` for every request and records what it saw
// (bodies included, so keep what passes through it small).
class ScriptedServer {
  public:
    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int connections() const;
    std::vector<Request> requests() const;
    // How many recorded requests match (method, target part).
    int count(std::string_view method, std::string_view target_part) const;

    // Waits (bounded) until every accepted connection is closed; the scripts used with this
    // keep connections open, so that means the client closed them.
    bool wait_until_all_closed(std::chrono::milliseconds bound = std::chrono::seconds(5));
    bool stopping() const;
    void wait_for_stop(std::chrono::milliseconds bound);
    void record(const Request& request);

  private:
    void accept_loop();
    void serve(int fd, int index);

    Script script_;
    std::unique_ptr<UniqueFd> listener_;
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int accepted_ = 0;
    int finished_ = 0;  // connections closed by either side
    std::vector<std::thread> workers_;
    std::vector<Request> requests_;
};

// A complete HTTP reply with a Content-Length header.
std::string reply(int status, std::string_view body, std::string_view extra_headers = "",
                  std::string_view version = "HTTP/1.1");

// What a well-behaved relay would answer, enough for the relay client to succeed.
std::string normal_reply(const Request& request);
bool serve_normally(ServerConnection& connection, const Request& request);

}  // namespace maelstrand::test
