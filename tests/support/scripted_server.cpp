/*
 * Plays a caller's script against real sockets so that tests can shape every HTTP reply. The
 * acceptor thread gives each connection its own worker, which alternates between reading a request
 * and calling the script until the script returns false or no further request comes. Requests,
 * counters and the stop flag are shared under one mutex, and a condition variable wakes waiting
 * tests when a request is recorded, a connection finishes or the server stops.
 */
#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/text_util.h"

namespace maelstrand::test {

using namespace std::chrono_literals;

std::optional<std::string> Request::header(const std::string& name) const {
    // read_request stores names in lower case, so the lookup must lower its argument too.
    auto found = headers.find(ascii_lower(name));
    if (found == headers.end())
        return std::nullopt;
    return found->second;
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = std::make_unique<UniqueFd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    // The port in the address is still zero here, so the kernel picks a free one; getsockname then
    // writes the choice back into the same struct, where port_ is read from. Each step runs only
    // if the one before it succeeded.
    if (listener_->get() < 0 || ::bind(listener_->get(), generic, length) != 0 ||
        ::listen(listener_->get(), 64) != 0 ||
        ::getsockname(listener_->get(), generic, &length) != 0) {
        throw std::runtime_error("scripted server could not listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last: the thread uses the listener, the mutex and workers_, and a throw above leaves
    // no thread to join.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The acceptor is the only thread that adds workers, so once it has ended the list can be
    // walked without the lock. Holding the lock while joining would deadlock, because each worker
    // takes it on its way out.
    acceptor_.join();
    for (auto& worker : workers_)
        worker.join();
}

int ScriptedServer::connections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::vector<Request> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int ScriptedServer::count(std::string_view method, std::string_view target_part) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& request : requests_)
        n += request.is(method, target_part) ? 1 : 0;
    return n;
}

// Returns false on timeout, and true at once when nothing has been accepted yet (0 == 0), so let
// the client connect first.
bool ScriptedServer::wait_until_all_closed(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return finished_ == accepted_; });
}

bool ScriptedServer::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void ScriptedServer::wait_for_stop(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return stopping_; });
}

void ScriptedServer::record(const Request& request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    changed_.notify_all();
}

void ScriptedServer::accept_loop() {
    while (!stopping()) {
        pollfd ready{listener_->get(), POLLIN, 0};
        // The 20 ms limit lets the loop look at the stop flag again even when no client ever
        // comes.
        if (::poll(&ready, 1, 20) <= 0)
            continue;
        // Close-on-exec: a relay started meanwhile must not keep a client's connection open after
        // the script closed it.
        int fd = ::accept4(listener_->get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(mutex_);
        // Counted before the worker exists, so finished_ can never run ahead of accepted_. The
        // first connection gets index 1.
        int index = ++accepted_;
        workers_.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

void ScriptedServer::serve(int fd, int index) {
    try {
        // Lives inside the try block so that it is destroyed before finished_ goes up below.
        ServerConnection connection(*this, fd, index);
        while (auto request = connection.read_request()) {
            if (!script_(connection, *request))
                break;
        }
    } catch (const std::exception& error) {
        // An exception leaving a thread function would end the whole test program; here it becomes
        // a test failure and the connection still counts as finished.
        ADD_FAILURE() << "scripted server: " << error.what();
    }
    {
        std::lock_guard lock(mutex_);
        ++finished_;
    }
    changed_.notify_all();
}

bool ServerConnection::fill() {
    char chunk[16384];
    while (!server_.stopping()) {
        pollfd ready{fd_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0)
            continue;
        ssize_t got = ::recv(fd_.get(), chunk, sizeof(chunk), 0);
        // Zero is an orderly close by the peer and a negative value an error; callers treat both
        // as the end of the connection.
        if (got <= 0)
            return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    return false;
}

std::optional<Request> ServerConnection::read_request() {
    std::size_t end;
    // A head may arrive in several pieces, or already lie in the buffer behind the previous
    // request, so the buffer is searched before more is read.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill())
            return std::nullopt;
    }
    Request request;
    request.connection = index_;
    // Keeps the first CRLF of the blank-line marker, so that every line in head, the last one
    // included, ends in CRLF and the header loop finds its end.
    std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    std::size_t space = line.find(' ');
    request.method = line.substr(0, space);
    // The target lies between the first and the last space: in "GET /chunks/0 HTTP/1.1" these are
    // at 3 and 13, which gives 9 characters from position 4.
    request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
    for (std::size_t pos = line_end + 2; pos < head.size();) {
        std::size_t next = head.find("\r\n", pos);
        std::string header = head.substr(pos, next - pos);
        std::size_t colon = header.find(':');
        request.headers[ascii_lower(header.substr(0, colon))] = trim_text(header.substr(colon + 1));
        pos = next + 2;
    }
    // No Content-Length means no body. A value that is not a number makes stoul throw, which serve
    // reports as a test failure.
    std::size_t length = std::stoul(request.header("Content-Length").value_or("0"));
    while (buffer_.size() < length) {
        if (!fill())
            return std::nullopt;
    }
    request.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    // Recorded before the script sees it, so a test can count a request whose reply is still held
    // back.
    server_.record(request);
    return request;
}

void ServerConnection::send(std::string_view data) {
    while (!data.empty()) {
        // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed connection into an error return instead of a SIGPIPE that would kill the test
        // program.
        ssize_t sent = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void ServerConnection::stall() {
    server_.wait_for_stop(20s);
}

std::string reply(int status, std::string_view body, std::string_view extra_headers,
                  std::string_view version) {
    // Each extra header must bring its own CRLF, since the blank line follows directly. A 200 with
    // body "ok" and no extras ends in "Content-Length: 2", an empty line and "ok".
    return std::string(version) + " " + std::to_string(status) +
           " Scripted\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extra_headers) + "\r\n" + std::string(body);
}

std::string normal_reply(const Request& request) {
    if (request.is("GET", "/chunks/"))
        return reply(200, "chunk at " + request.target);
    if (request.is("POST", "/chunks/"))
        return reply(200, "");
    if (request.is("DELETE", "/chunks/"))
        return reply(200, R"({"deleted":true})");
    if (request.is("POST", "/messages"))
        return reply(200, R"({"seq":1})");
    if (request.is("GET", "/messages"))
        return reply(200, R"({"messages":[]})");
    return reply(200, R"({"ok":true})");
}

bool serve_normally(ServerConnection& connection, const Request& request) {
    connection.send(normal_reply(request));
    return true;
}

}  // namespace maelstrand::test
