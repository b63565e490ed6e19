#include "services/http/server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "services/http/byte_budget.h"
#include "services/http/files.h"
#include "services/http/log.h"

namespace maelstrand::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

namespace {

// After an early refusal the client may still be sending a body; reading (and dropping) it
// before closing keeps the kernel from resetting the connection under the reply, which a client
// that writes its whole body before it reads would see as a broken pipe. Bounded in bytes (the
// largest chunk a client may mean to send) and in time.
constexpr auto LINGER_TIME = std::chrono::seconds(10);
constexpr std::size_t LINGER_BYTES = 65 * 1024 * 1024;
constexpr std::size_t IDLE_BUFFER_BYTES = 16 * 1024;
// How much of a body one read may take. Every body gets the small size; a body streamed to a
// file gets the large one while the server's budget for such buffers lasts, since each read of
// an upload is a write to its file and fewer, larger writes cost the file system less.
constexpr std::size_t BODY_READ_BYTES = 64 * 1024;
constexpr std::size_t UPLOAD_READ_BYTES = 256 * 1024;
constexpr std::uint64_t UPLOAD_READ_BUDGET = 32 * 1024 * 1024;
constexpr std::uint64_t FILE_RESERVE_STEP = 4 * 1024 * 1024;
// How much of a file reply one turn of a connection sends before the others get theirs.
constexpr std::uint64_t FILE_SEND_TURN = 4 * 1024 * 1024;
// A route's body check runs each time this much more of the body is in.
constexpr std::uint64_t BODY_CHECK_STEP = 256 * 1024;
// Out of descriptors: how many idle connections go at once, and how long the accept loop
// waits before it tries again (growing while nothing can be shed).
constexpr std::size_t SHED_BATCH = 16;
constexpr auto ACCEPT_RETRY_AFTER_SHED = std::chrono::milliseconds(10);
constexpr auto ACCEPT_BACKOFF_MIN = std::chrono::milliseconds(50);
constexpr auto ACCEPT_BACKOFF_MAX = std::chrono::seconds(1);
constexpr auto ACCEPT_LOG_INTERVAL = std::chrono::seconds(10);
// Connections over the limit get a short 503; beyond this many at once they are just closed.
constexpr std::size_t MAX_REFUSING = 32;
constexpr auto REFUSE_TIMEOUT = std::chrono::seconds(2);
// What a derived connection limit leaves for the store, the log and the listener.
constexpr std::uint64_t DESCRIPTORS_KEPT = 64;
constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 1024;

std::string_view to_std(beast::string_view text) {
    return {text.data(), text.size()};
}

bool is_http_error(const error_code& ec) {
    return &ec.category() == &bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// The peer went away or stalled: nothing is left to answer.
bool is_disconnect(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
           ec == beast::error::timeout || ec == net::error::operation_aborted ||
           ec == net::error::eof || ec == net::error::connection_reset ||
           ec == net::error::connection_aborted || ec == net::error::broken_pipe ||
           ec == net::error::not_connected || ec == net::error::bad_descriptor;
}

std::string format_millis(std::chrono::steady_clock::duration elapsed) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    auto fraction = std::to_string(1000 + micros % 1000 / 10 * 10).substr(1, 2);
    return std::to_string(micros / 1000) + "." + fraction + "ms";
}

struct ServerContext {
    ServerContext(ServerOptions server_options, Router server_router)
        : options(std::move(server_options)), router(std::move(server_router)) {}
    ServerOptions options;  // fixed once the server listens
    const Router router;
    std::atomic<std::uint64_t> next_request_id{1};
    // The room of upload reads beyond BODY_READ_BYTES, shared by all connections.
    ByteBudget upload_reads{UPLOAD_READ_BUDGET};
};

class Connection;

// The live connections, so that shutdown can reach each of them, and the signal that the last
// one has gone.
class ConnectionRegistry {
  public:
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return live_.size();
    }

    std::uint64_t add(std::weak_ptr<Connection> connection) {
        std::lock_guard lock(mutex_);
        auto id = next_id_++;
        live_.emplace(id, std::move(connection));
        return id;
    }

    void remove(std::uint64_t id) {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex_);
            live_.erase(id);
            if (live_.empty())
                callback = std::exchange(on_empty_, nullptr);
        }
        if (callback)
            callback();
    }

    // Stops every live connection; `on_empty` runs once none is left (at once when none is).
    void stop_all(std::function<void()> on_empty);
    // Closes up to `count` of the connections that wait for a request, those idle the longest
    // first; returns how many it closes.
    std::size_t shed_idle(std::size_t count);

    void clear_on_empty() {
        std::lock_guard lock(mutex_);
        on_empty_ = nullptr;
    }

  private:
    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> live_;
    std::function<void()> on_empty_;
};

// One accepted socket: reads a request, answers it, and repeats while both sides keep the
// connection alive. Every member is touched only on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // A connection made to `refuse` answers its first request with 503 and closes.
    Connection(tcp::socket socket, std::shared_ptr<ServerContext> context,
               std::shared_ptr<ConnectionRegistry> registry, bool refuse,
               std::shared_ptr<std::atomic<std::size_t>> refusing)
        : stream_(std::move(socket)),
          context_(std::move(context)),
          registry_(std::move(registry)),
          refusing_(std::move(refusing)),
          peer_(peer_text(stream_.socket())),
          hold_timer_(stream_.get_executor()),
          send_timer_(stream_.get_executor()) {
        if (refuse)
            refusing_->fetch_add(1);
        else
            refusing_.reset();
    }

    ~Connection() {
        if (refusing_)
            refusing_->fetch_sub(1);
        if (registry_id_ != 0)
            registry_->remove(registry_id_);
    }

    // Steady-clock nanoseconds since the connection began to wait for a request; 0 while it
    // is busy with one.
    std::int64_t idle_since() const { return idle_since_.load(std::memory_order_relaxed); }

    void shed() {
        idle_since_.store(0, std::memory_order_relaxed);  // not picked twice
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->idle_)
                self->close_now();
        });
    }

    void start() {
        registry_id_ = registry_->add(weak_from_this());
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
    }

    void stop() {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            self->stopping_ = true;
            if (self->idle_)
                self->stream_.cancel();
            if (self->holding_)
                self->end_hold(self->expired_reply());
        });
    }

  private:
    template <class Body>
    struct Outgoing {
        std::shared_ptr<const void> hold;  // let go with the reply
        bhttp::response<Body> message;
        std::optional<bhttp::response_serializer<Body>> serializer;
    };

    const ServerOptions& options() const { return context_->options; }

    static std::string peer_text(const tcp::socket& socket) {
        error_code ec;
        auto endpoint = socket.remote_endpoint(ec);
        if (ec)
            return "-";
        auto address = endpoint.address();
        auto host = address.to_string();
        if (address.is_v6())
            host = "[" + host + "]";
        return host + ":" + std::to_string(endpoint.port());
    }

    void read_header() {
        header_parser_.emplace();
        // The route's limit is applied once the route is known.
        header_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (buffer_.size() == 0 && buffer_.capacity() > IDLE_BUFFER_BYTES)
            buffer_.shrink_to_fit();
        read_room_.reset();
        read_bytes_ = BODY_READ_BYTES;
        if (stopping_)
            return close_now();
        idle_ = true;
        idle_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                          std::memory_order_relaxed);
        stream_.expires_after(refusing_ ? std::chrono::milliseconds(REFUSE_TIMEOUT)
                                        : options().idle_timeout);
        bhttp::async_read_header(
            stream_, buffer_, *header_parser_,
            [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(error_code ec) {
        idle_ = false;
        idle_since_.store(0, std::memory_order_relaxed);
        if (ec == bhttp::error::header_limit)
            return refuse_unread(431, "Request header too large");
        if (ec && is_http_error(ec) && !is_disconnect(ec)) {
            return refuse_unread(400, "Malformed request");
        }
        if (ec)
            return close_now();
        try {
            begin_exchange();
            if (refusing_) {
                keep_alive_ = false;
                return refuse_unread(503, "Too many connections; try again later");
            }
            if (!plain_transfer_encoding()) {
                // Its body could not be told from the next request: no reply but this one.
                keep_alive_ = false;
                body_pending_ = true;
                return refuse_unread(400, "Unsupported transfer encoding");
            }
            route_request();
        } catch (const std::exception& e) {
            log_line("req=" + std::to_string(request_.id) + " failed: " + e.what());
            refuse_unread(500, "Internal server error");
        }
    }

    void begin_exchange() {
        started_ = std::chrono::steady_clock::now();
        const auto& message = header_parser_->get();
        request_ = Request{};
        request_.id = context_->next_request_id.fetch_add(1);
        request_.method = message.method();
        method_text_ = std::string(to_std(message.method_string()));
        auto target = to_std(message.target());
        auto question = target.find('?');
        request_.path = std::string(target.substr(0, question));
        if (question != std::string_view::npos) {
            request_.query_string = std::string(target.substr(question + 1));
        }
        request_.headers = static_cast<const bhttp::fields&>(message);
        keep_alive_ = message.keep_alive();
        body_pending_ = !header_parser_->is_done();
        if (auto length = header_parser_->content_length())
            request_.content_length = *length;
    }

    // No Transfer-Encoding, or exactly one that is plain "chunked".
    bool plain_transfer_encoding() const {
        const auto& message = header_parser_->get();
        auto count = message.count(bhttp::field::transfer_encoding);
        if (count == 0)
            return true;
        if (count > 1)
            return false;
        auto value = to_std(message[bhttp::field::transfer_encoding]);
        auto first = value.find_first_not_of(" \t");
        auto last = value.find_last_not_of(" \t");
        if (first == std::string_view::npos)
            return false;
        return beast::iequals(beast::string_view(value.data() + first, last - first + 1),
                              "chunked");
    }

    void route_request() {
        auto found = context_->router.match(request_.method, request_.path);
        if (!found.route) {
            return refuse_unread(found.path_known ? 405 : 404,
                                 found.path_known ? "Method not allowed" : "Not found");
        }
        route_ = found.route;
        request_.params = std::move(found.params);
        auto length = header_parser_->content_length();
        if (length && *length > route_->options.body_limit) {
            return refuse_unread(413, "Request body too large");
        }
        if (route_->options.admit) {
            if (auto refusal = route_->options.admit(request_))
                return refuse_unread(std::move(*refusal));
        }
        if (!body_pending_) {
            if (route_->options.stream_body_to_file) {
                request_.body_file = TempFile::create(options().upload_dir).first;
            }
            return run_handler();
        }
        if (beast::iequals(header_parser_->get()[bhttp::field::expect], "100-continue")) {
            return send_continue();
        }
        read_body();
    }

    void start_body() {
        try {
            read_body();
        } catch (const std::exception& e) {
            log_line("req=" + std::to_string(request_.id) + " failed: " + e.what());
            refuse_unread(500, "Internal server error");
        }
    }

    // Clients that wait for "100 Continue" send the body only after the checks above passed.
    void send_continue() {
        auto interim =
            std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
        stream_.expires_after(options().write_timeout);
        bhttp::async_write(stream_, *interim,
                           [self = shared_from_this(), interim](error_code ec, std::size_t) {
                               if (ec)
                                   return self->abandon();
                               self->start_body();
                           });
    }

    void read_body() {
        body_deadline_ = std::chrono::steady_clock::now() + options().body_timeout;
        next_body_check_ = BODY_CHECK_STEP;
        reserved_ = 0;
        auto limit = route_->options.body_limit;
        if (route_->options.stream_body_to_file) {
            // The buffer shrinks again once the connection waits for its next request.
            auto extra = context_->upload_reads.reserve_up_to(UPLOAD_READ_BYTES - BODY_READ_BYTES);
            read_room_ = context_->upload_reads.hold(extra);
            read_bytes_ = BODY_READ_BYTES + static_cast<std::size_t>(extra);
            auto [temp, fd] = TempFile::create(options().upload_dir);
            request_.body_file = std::move(temp);
            file_parser_.emplace(std::move(*header_parser_));
            file_parser_->body_limit(limit);
            beast::file file;
            file.native_handle(fd.release());
            error_code ec;
            file_parser_->get().body().reset(std::move(file), ec);
            if (ec)
                throw std::system_error(ec, "cannot open the upload file");
            header_parser_.reset();
            return read_body_piece(*file_parser_);
        }
        string_parser_.emplace(std::move(*header_parser_));
        string_parser_->body_limit(limit);
        header_parser_.reset();
        read_body_piece(*string_parser_);
    }

    // Reads the body itself rather than through Beast's read, which takes at most 64 KiB at a
    // time whatever the buffer: the parser still frames the body (length, chunks, limit) and
    // hands each piece to the body, so a large read becomes one large write of an upload.
    template <class Parser>
    void read_body_piece(Parser& parser) {
        error_code ec;
        while (buffer_.size() > 0 && !parser.is_done()) {
            auto used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == bhttp::error::need_more) {
                ec = {};
                break;
            }
            if (ec)
                return on_body_failed(ec);
            if (used == 0)
                break;
        }
        if (parser.is_done())
            return on_body_done();
        if (body_refused(parser))
            return;
        reserve_ahead(parser);
        if (buffer_.size() >= read_bytes_) {
            // A chunk header longer than a whole read: no honest client sends one.
            return on_body_failed(bhttp::error::buffer_overflow);
        }
        // Silence ends a body at the idle time-out; a trickle, at the body's own deadline.
        stream_.expires_at(
            std::min(std::chrono::steady_clock::now() + options().idle_timeout, body_deadline_));
        stream_.async_read_some(buffer_.prepare(read_bytes_ - buffer_.size()),
                                [self = shared_from_this(), &parser](error_code ec, std::size_t n) {
                                    self->buffer_.commit(n);
                                    if (ec == net::error::eof) {
                                        // Nothing more comes: the parser tells whether that ends
                                        // the body.
                                        ec = {};
                                        parser.put_eof(ec);
                                        if (!ec && !parser.is_done())
                                            ec = bhttp::error::partial_message;
                                        if (!ec)
                                            return self->on_body_done();
                                    }
                                    if (ec)
                                        return self->on_body_failed(ec);
                                    self->read_body_piece(parser);
                                });
    }

    void reserve_ahead(bhttp::request_parser<bhttp::string_body>&) {}

    // Allocates the blocks of an upload of known length a little ahead of its writes: the file
    // system takes a write into allocated blocks with far less work. Never more than a step
    // ahead of what arrived, so that declared lengths alone cannot take the disk. Only a hint:
    // a write fails on its own when the space is not there, and an upload that ends short is
    // removed with its blocks.
    void reserve_ahead(bhttp::request_parser<bhttp::file_body>& parser) {
        if (!request_.content_length || reserved_ >= *request_.content_length)
            return;
        auto written = body_bytes(parser);
        if (reserved_ >= written + FILE_RESERVE_STEP / 2)
            return;
        auto end = std::min(*request_.content_length, written + FILE_RESERVE_STEP);
        (void)::fallocate(parser.get().body().file().native_handle(), FALLOC_FL_KEEP_SIZE,
                          static_cast<off_t>(reserved_), static_cast<off_t>(end - reserved_));
        reserved_ = end;
    }

    static std::uint64_t body_bytes(bhttp::request_parser<bhttp::string_body>& parser) {
        return parser.get().body().size();
    }

    static std::uint64_t body_bytes(bhttp::request_parser<bhttp::file_body>& parser) {
        error_code ec;
        auto bytes = parser.get().body().file().pos(ec);
        return ec ? 0 : bytes;
    }

    // Asks the route's body check once more of the body is in; true when it refused.
    template <class Parser>
    bool body_refused(Parser& parser) {
        const auto& check = route_->options.check_body;
        if (!check)
            return false;
        auto received = body_bytes(parser);
        if (received < next_body_check_)
            return false;
        next_body_check_ = received + BODY_CHECK_STEP;
        auto refusal = check(request_, received);
        if (!refusal)
            return false;
        string_parser_.reset();
        file_parser_.reset();
        refuse_unread(std::move(*refusal));
        return true;
    }

    void on_body_failed(error_code ec) {
        string_parser_.reset();
        file_parser_.reset();
        if (ec == bhttp::error::body_limit)
            return refuse_unread(413, "Request body too large");
        if (is_disconnect(ec))
            return abandon();
        if (is_http_error(ec))
            return refuse_unread(400, "Malformed request body");
        log_line("req=" + std::to_string(request_.id) + " body not stored: " + ec.message());
        refuse_unread(500, "Could not take the request body");
    }

    void on_body_done() {
        body_pending_ = false;
        if (string_parser_) {
            request_.body = std::move(string_parser_->get().body());
            request_.body_size = request_.body.size();
            string_parser_.reset();
        }
        if (file_parser_) {
            auto& file = file_parser_->get().body().file();
            error_code ec;
            request_.body_size = file.size(ec);
            file.close(ec);
            file_parser_.reset();
        }
        run_handler();
    }

    void run_handler() {
        Response reply;
        try {
            reply = route_->handler(request_);
        } catch (const std::exception& e) {
            log_line("req=" + std::to_string(request_.id) + " failed: " + e.what());
            reply = Response::error(500, "Internal server error");
        }
        send(std::move(reply));
    }

    // Answers before the body was read: the connection cannot be reused after that.
    void refuse_unread(unsigned status, std::string text) {
        refuse_unread(Response::error(status, std::move(text)));
    }

    void refuse_unread(Response reply) {
        if (body_pending_ || request_.id == 0)
            reply.close_connection = true;
        if (request_.id == 0) {
            started_ = std::chrono::steady_clock::now();
            request_.id = context_->next_request_id.fetch_add(1);
            method_text_ = "-";
            request_.path = "-";
        }
        send(std::move(reply));
    }

    // ---- Long polls: the reply waits for an event, a time-out or the end of the server ----

    void begin_hold(std::shared_ptr<LongPoll> poll) {
        poll_ = std::move(poll);
        holding_ = true;
        auto generation = ++hold_generation_;
        try {
            std::weak_ptr<Connection> weak = weak_from_this();
            auto executor = stream_.get_executor();
            subscription_ = poll_->subscribe([weak, executor, generation] {
                net::post(executor, [weak, generation] {
                    if (auto self = weak.lock())
                        self->on_hold_wake(generation);
                });
            });
            if (!subscription_)
                return end_hold(poll_->refused());
            if (auto reply = poll_->ready())
                return end_hold(std::move(*reply));
        } catch (const std::exception& e) {
            log_line("req=" + std::to_string(request_.id) + " failed: " + e.what());
            return end_hold(Response::error(500, "Internal server error"));
        }
        if (stopping_)
            return end_hold(expired_reply());
        hold_timer_.expires_after(poll_->max_wait);
        hold_timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
            if (!ec && self->holds(generation))
                self->end_hold(self->expired_reply());
        });
        watch_client(generation);
    }

    bool holds(std::uint64_t generation) const {
        return holding_ && generation == hold_generation_;
    }

    void on_hold_wake(std::uint64_t generation) {
        if (!holds(generation))
            return;
        try {
            if (auto reply = poll_->ready())
                end_hold(std::move(*reply));
        } catch (const std::exception& e) {
            log_line("req=" + std::to_string(request_.id) + " failed: " + e.what());
            end_hold(Response::error(500, "Internal server error"));
        }
    }

    Response expired_reply() {
        try {
            return poll_->expired();
        } catch (const std::exception& e) {
            log_line("req=" + std::to_string(request_.id) + " failed: " + e.what());
            return Response::error(500, "Internal server error");
        }
    }

    // A client that closes its end while its request is held must not keep the hold: its
    // socket turns readable with nothing to read.
    void watch_client(std::uint64_t generation) {
        stream_.socket().async_wait(
            tcp::socket::wait_read, [self = shared_from_this(), generation](error_code ec) {
                if (!self->holds(generation))
                    return;
                if (ec)
                    return self->drop_hold();
                char byte = 0;
                auto fd = self->stream_.socket().native_handle();
                auto got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                if (got == 0)
                    return self->drop_hold();
                if (got < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                        return self->watch_client(generation);
                    return self->drop_hold();
                }
                // The client sent its next request early: it is still there, and the request
                // waits in the socket for its turn.
            });
    }

    void release_hold() {
        holding_ = false;
        subscription_.reset();
        poll_.reset();
        hold_timer_.cancel();
    }

    void end_hold(Response reply) {
        release_hold();
        error_code ec;
        stream_.socket().cancel(ec);  // the watch on the client
        send(std::move(reply));
    }

    void drop_hold() {
        release_hold();
        abandon();
    }

    void send(Response reply) {
        if (reply.long_poll)
            return begin_hold(std::move(reply.long_poll));
        bool keep_alive = keep_alive_ && !reply.close_connection && !stopping_;
        linger_ = body_pending_;
        status_ = reply.status;
        on_sent_ = std::move(reply.on_sent);
        if (reply.file) {
            auto body = std::move(*reply.file);
            return send_message<FileReplyBody>(std::move(body), reply, keep_alive);
        }
        if (reply.shared_body) {
            if (!reply.hold)
                reply.hold = reply.shared_body;
            bhttp::span_body<const char>::value_type body(reply.shared_body->data(),
                                                          reply.shared_body->size());
            return send_message<bhttp::span_body<const char>>(body, reply, keep_alive);
        }
        auto body = std::move(reply.body);
        send_message<bhttp::string_body>(std::move(body), reply, keep_alive);
    }

    template <class Body>
    void send_message(typename Body::value_type body, Response& reply, bool keep_alive) {
        auto out = std::make_shared<Outgoing<Body>>();
        out->hold = std::move(reply.hold);
        auto& message = out->message;
        message.version(11);
        message.result(reply.status);
        message.set(bhttp::field::content_type, reply.content_type);
        for (const auto& [name, value] : reply.headers)
            message.set(name, value);
        message.set("X-Request-Id", std::to_string(request_.id));
        message.keep_alive(keep_alive);
        message.body() = std::move(body);
        message.prepare_payload();
        bytes_out_ = message.payload_size().value_or(0);
        out->serializer.emplace(message);
        if constexpr (std::is_same_v<Body, FileReplyBody>) {
            out->serializer->split(true);
            return write_file_header(std::move(out), keep_alive);
        }
        write_piece(std::move(out), keep_alive);
    }

    // A file reply goes out by sendfile once its header is written: the kernel moves the
    // pages of the file to the socket without a copy through the process.
    void write_file_header(std::shared_ptr<Outgoing<FileReplyBody>> out, bool keep_alive) {
        stream_.expires_after(options().write_timeout);
        auto& serializer = *out->serializer;
        bhttp::async_write_header(stream_, serializer,
                                  [self = shared_from_this(), out = std::move(out), keep_alive](
                                      error_code ec, std::size_t) mutable {
                                      if (ec)
                                          return self->abandon();
                                      // sendfile must return when the socket is full, so that
                                      // the wait for room goes through the I/O loop.
                                      self->stream_.socket().native_non_blocking(true, ec);
                                      if (ec)
                                          return self->abandon();
                                      self->send_file_body(std::move(out), keep_alive, 0);
                                  });
    }

    void send_file_body(std::shared_ptr<Outgoing<FileReplyBody>> out, bool keep_alive,
                        std::uint64_t sent) {
        const auto& body = out->message.body();
        auto& socket = stream_.socket();
        error_code ec;
        const auto turn_end = sent + FILE_SEND_TURN;
        while (sent < body.size && sent < turn_end && !ec) {
            auto offset = static_cast<off_t>(sent);
            auto want = static_cast<std::size_t>(std::min(body.size, turn_end) - sent);
            auto n = ::sendfile(socket.native_handle(), body.file.get(), &offset, want);
            if (n > 0) {
                sent += static_cast<std::uint64_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return wait_to_send_file(std::move(out), keep_alive, sent);
            } else if (n < 0 && sent == 0 && (errno == EINVAL || errno == ENOSYS)) {
                // A file this call cannot take: it is read and written the ordinary way.
                return write_piece(std::move(out), keep_alive);
            } else {
                // A file shorter than announced cannot be sent: the connection must end.
                ec = error_code(n < 0 ? errno : EIO, boost::system::system_category());
            }
        }
        if (ec)
            return abandon();
        if (sent < body.size) {
            return net::post(
                stream_.get_executor(),
                [self = shared_from_this(), out = std::move(out), keep_alive, sent]() mutable {
                    self->send_file_body(std::move(out), keep_alive, sent);
                });
        }
        on_written(keep_alive);
    }

    // The socket is full: wait for the reader to take more, at most the write time-out, which
    // the stream's own timer cannot watch for a wait of this kind.
    void wait_to_send_file(std::shared_ptr<Outgoing<FileReplyBody>> out, bool keep_alive,
                           std::uint64_t sent) {
        auto generation = ++send_wait_;
        send_timer_.expires_after(options().write_timeout);
        send_timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
            if (!ec && generation == self->send_wait_) {
                error_code ignored;
                self->stream_.socket().cancel(ignored);
            }
        });
        stream_.socket().async_wait(tcp::socket::wait_write,
                                    [self = shared_from_this(), out = std::move(out), keep_alive,
                                     sent](error_code ec) mutable {
                                        ++self->send_wait_;
                                        self->send_timer_.cancel();
                                        if (ec)
                                            return self->abandon();
                                        self->send_file_body(std::move(out), keep_alive, sent);
                                    });
    }

    template <class Body>
    void write_piece(std::shared_ptr<Outgoing<Body>> out, bool keep_alive) {
        stream_.expires_after(options().write_timeout);
        auto& serializer = *out->serializer;
        bhttp::async_write_some(stream_, serializer,
                                [self = shared_from_this(), out = std::move(out), keep_alive](
                                    error_code ec, std::size_t) mutable {
                                    if (ec)
                                        return self->abandon();
                                    if (!out->serializer->is_done()) {
                                        return self->write_piece(std::move(out), keep_alive);
                                    }
                                    self->on_written(keep_alive);
                                });
    }

    void on_written(bool keep_alive) {
        log_exchange(false);
        if (auto callback = std::exchange(on_sent_, nullptr)) {
            try {
                callback();
            } catch (const std::exception& e) {
                log_line("req=" + std::to_string(request_.id) + " after-send failed: " + e.what());
            }
        }
        request_ = Request{};
        if (!keep_alive)
            return close_gracefully();
        read_header();
    }

    // The exchange ended without a complete reply.
    void abandon() {
        if (request_.id != 0)
            log_exchange(true);
        on_sent_ = nullptr;
        close_now();
    }

    void log_exchange(bool aborted) {
        if (!options().access_log)
            return;
        std::string line = "req=" + std::to_string(request_.id) + " from=" + peer_ + " " +
                           method_text_ + " " + request_.path + " " +
                           (aborted ? "aborted" : std::to_string(status_)) +
                           " in=" + std::to_string(request_.body_size) +
                           " out=" + std::to_string(aborted ? 0 : bytes_out_) + " " +
                           format_millis(std::chrono::steady_clock::now() - started_);
        log_line(line);
    }

    void close_now() {
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    void close_gracefully() {
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (!linger_)
            return close_now();
        linger_buffer_.resize(16 * 1024);
        lingered_ = 0;
        stream_.expires_after(LINGER_TIME);
        linger();
    }

    void linger() {
        stream_.async_read_some(net::buffer(linger_buffer_),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    self->lingered_ += n;
                                    if (ec || self->lingered_ >= LINGER_BYTES) {
                                        return self->close_now();
                                    }
                                    self->linger();
                                });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<ServerContext> context_;
    std::shared_ptr<ConnectionRegistry> registry_;
    std::uint64_t registry_id_ = 0;
    // Set on a connection over the limit: the count of such connections it belongs to.
    std::shared_ptr<std::atomic<std::size_t>> refusing_;
    const std::string peer_;  // "address:port" of the client, for the access log
    std::atomic<std::int64_t> idle_since_{0};

    std::optional<bhttp::request_parser<bhttp::empty_body>> header_parser_;
    std::optional<bhttp::request_parser<bhttp::string_body>> string_parser_;
    std::optional<bhttp::request_parser<bhttp::file_body>> file_parser_;
    // How much one read of the body may take, and the budget's share that allows it.
    std::size_t read_bytes_ = BODY_READ_BYTES;
    std::shared_ptr<void> read_room_;
    std::uint64_t reserved_ = 0;  // bytes of the upload file allocated ahead

    Request request_;
    const Route* route_ = nullptr;
    std::string method_text_;
    std::chrono::steady_clock::time_point started_;
    bool keep_alive_ = false;
    bool body_pending_ = false;
    unsigned status_ = 0;
    std::uint64_t bytes_out_ = 0;
    std::chrono::steady_clock::time_point body_deadline_;
    std::uint64_t next_body_check_ = 0;
    std::function<void()> on_sent_;

    bool idle_ = false;
    bool stopping_ = false;
    // The long poll in progress, what its subscription returned, and a number that tells its
    // wakes and timers from those of an earlier one on the same connection.
    net::steady_timer hold_timer_;
    // Bounds each wait of a file reply for room in the socket; the number tells a wait's
    // time-out from that of an earlier wait.
    net::steady_timer send_timer_;
    std::uint64_t send_wait_ = 0;
    std::shared_ptr<LongPoll> poll_;
    std::shared_ptr<void> subscription_;
    std::uint64_t hold_generation_ = 0;
    bool holding_ = false;
    bool linger_ = false;
    std::vector<char> linger_buffer_;
    std::size_t lingered_ = 0;
};

void ConnectionRegistry::stop_all(std::function<void()> on_empty) {
    std::vector<std::weak_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        if (live_.empty()) {
            on_empty_ = nullptr;
        } else {
            on_empty_ = std::move(on_empty);
            for (auto& [id, connection] : live_)
                connections.push_back(connection);
        }
    }
    if (connections.empty()) {
        if (on_empty)
            on_empty();
        return;
    }
    for (auto& weak : connections) {
        if (auto connection = weak.lock())
            connection->stop();
    }
}

std::size_t ConnectionRegistry::shed_idle(std::size_t count) {
    std::vector<std::weak_ptr<Connection>> all;
    {
        std::lock_guard lock(mutex_);
        all.reserve(live_.size());
        for (auto& [id, weak] : live_)
            all.push_back(weak);
    }
    // Outside the lock: the last reference to a connection may go here, and its removal
    // takes the lock.
    std::vector<std::pair<std::int64_t, std::shared_ptr<Connection>>> idle;
    for (auto& weak : all) {
        auto connection = weak.lock();
        if (!connection)
            continue;
        if (auto since = connection->idle_since(); since != 0)
            idle.emplace_back(since, std::move(connection));
    }
    count = std::min(count, idle.size());
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < count; ++i)
        idle[i].second->shed();
    return count;
}

net::ip::address resolve_address(const std::string& host) {
    error_code ec;
    auto address = net::ip::make_address(host, ec);
    if (!ec)
        return address;
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, "", ec);
    if (ec || results.empty()) {
        throw std::runtime_error("cannot resolve listen address " + host);
    }
    return results.begin()->endpoint().address();
}

}  // namespace

sigset_t shutdown_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        auto raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur;
}

ListenAddress resolve_listen_address(const std::string& host) {
    auto address = resolve_address(host);
    return {address.to_string(), address.is_loopback()};
}

struct HttpServer::State {
    State(ServerOptions options, Router router)
        : context(std::make_shared<ServerContext>(std::move(options), std::move(router))) {}

    void accept();
    void on_accept_failed(const error_code& ec);
    void retry_accept(std::chrono::milliseconds delay);
    // Takes the waiting connection with the reserve descriptor and closes it at once.
    void turn_away_one();
    void note_accept_failure(const error_code& ec);
    void begin_shutdown();
    void run_io();
    void wait_for_signals(const std::stop_token& stop);

    std::shared_ptr<ServerContext> context;
    std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
    net::io_context ioc;
    // Acceptor, signals and timers are touched only through this strand.
    net::strand<net::io_context::executor_type> control{ioc.get_executor()};
    tcp::acceptor acceptor{control};
    // SIGINT and SIGTERM are blocked in the thread that makes the server, and so in every
    // thread started after it, and taken by one waiting thread. A handler, run in whichever
    // thread the kernel picks, may be put off while that thread sleeps in a wait (as sanitizer
    // runtimes do), and the service would then not stop when told.
    sigset_t shutdown_signals{};
    sigset_t previous_mask{};
    bool signals_blocked = false;
    net::steady_timer grace_timer{control};
    net::steady_timer retry_timer{control};
    bool stopping = false;
    // Connections over the limit that are being told so.
    std::shared_ptr<std::atomic<std::size_t>> refusing =
        std::make_shared<std::atomic<std::size_t>>(0);
    // Held open so that one more descriptor can be had when the process is out of them.
    UniqueFd reserve_fd;
    std::chrono::milliseconds backoff = ACCEPT_BACKOFF_MIN;
    std::uint64_t failures_unlogged = 0;
    std::chrono::steady_clock::time_point last_failure_log;
};

void HttpServer::State::accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
        if (stopping || ec == net::error::operation_aborted)
            return;
        if (ec)
            return on_accept_failed(ec);
        backoff = ACCEPT_BACKOFF_MIN;
        socket.set_option(tcp::no_delay(true), ec);
        const auto limit = context->options.max_connections;
        bool refuse = false;
        auto live = registry->size();
        auto refused = refusing->load();
        if (live > refused && live - refused >= limit) {
            // The newcomer takes the place of the connection idle the longest, if any.
            refuse = registry->shed_idle(1) == 0;
            if (refuse && refusing->load() >= MAX_REFUSING) {
                socket.close(ec);
                return accept();
            }
        }
        std::make_shared<Connection>(std::move(socket), context, registry, refuse, refusing)
            ->start();
        accept();
    });
}

void HttpServer::State::on_accept_failed(const error_code& ec) {
    note_accept_failure(ec);
    if (ec != net::error::no_descriptors && ec.value() != ENFILE && ec.value() != ENOBUFS &&
        ec.value() != ENOMEM) {
        return retry_accept(ACCEPT_RETRY_AFTER_SHED);
    }
    if (registry->shed_idle(SHED_BATCH) > 0)
        return retry_accept(ACCEPT_RETRY_AFTER_SHED);
    // Nothing to shed: tell the waiting client at once rather than leave it hanging.
    turn_away_one();
    retry_accept(backoff);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, ACCEPT_BACKOFF_MAX);
}

void HttpServer::State::retry_accept(std::chrono::milliseconds delay) {
    retry_timer.expires_after(delay);
    retry_timer.async_wait([this](error_code wait_ec) {
        if (!wait_ec && !stopping)
            accept();
    });
}

void HttpServer::State::turn_away_one() {
    if (!reserve_fd)
        return;
    reserve_fd.reset();
    UniqueFd waiting(::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
    waiting.reset();
    reserve_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

void HttpServer::State::note_accept_failure(const error_code& ec) {
    auto now = std::chrono::steady_clock::now();
    if (failures_unlogged > 0 && now - last_failure_log < ACCEPT_LOG_INTERVAL) {
        ++failures_unlogged;
        return;
    }
    std::string line = "accept failed: " + ec.message();
    if (failures_unlogged > 1)
        line += " (" + std::to_string(failures_unlogged - 1) + " more since the last report)";
    log_line(line + "; shedding idle connections");
    failures_unlogged = 1;
    last_failure_log = now;
}

void HttpServer::State::begin_shutdown() {
    if (stopping)
        return;
    stopping = true;
    error_code ec;
    acceptor.close(ec);
    retry_timer.cancel();
    grace_timer.expires_after(context->options.shutdown_grace);
    grace_timer.async_wait([this](error_code) { ioc.stop(); });
    registry->stop_all([this] { net::post(control, [this] { grace_timer.cancel(); }); });
}

void HttpServer::State::run_io() {
    while (true) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            log_line(std::string("I/O thread caught: ") + e.what());
        } catch (...) {
            log_line("I/O thread caught an unknown exception");
        }
    }
}

void HttpServer::State::wait_for_signals(const std::stop_token& stop) {
    constexpr timespec SLICE{0, 100'000'000};  // how soon the end of run() is noticed
    while (!stop.stop_requested()) {
        int received = ::sigtimedwait(&shutdown_signals, nullptr, &SLICE);
        if (received == SIGINT || received == SIGTERM) {
            net::post(control, [this] { begin_shutdown(); });
            return;
        }
    }
}

HttpServer::HttpServer(ServerOptions options, Router router)
    : state_(std::make_unique<State>(std::move(options), std::move(router))) {
    if (state_->context->options.handle_signals) {
        // Blocked now, so that a signal that arrives before run() is kept, not fatal.
        auto& state = *state_;
        state.shutdown_signals = shutdown_signals();
        state.signals_blocked =
            ::pthread_sigmask(SIG_BLOCK, &state.shutdown_signals, &state.previous_mask) == 0;
    }
}

HttpServer::~HttpServer() {
    if (state_->signals_blocked)
        ::pthread_sigmask(SIG_SETMASK, &state_->previous_mask, nullptr);
}

std::uint16_t HttpServer::listen() {
    const auto& options = state_->context->options;
    tcp::endpoint endpoint(resolve_address(options.listen_address), options.port);
    auto& acceptor = state_->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
    acceptor.non_blocking(true);  // the reserve's accept must never wait
    auto& chosen = state_->context->options.max_connections;
    if (chosen == 0) {
        rlimit limit{};
        std::uint64_t soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
        auto room = soft > DESCRIPTORS_KEPT * 2 ? (soft - DESCRIPTORS_KEPT) / 2 : 16;
        chosen = static_cast<std::size_t>(std::min<std::uint64_t>(room, DEFAULT_MAX_CONNECTIONS));
    }
    state_->reserve_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return acceptor.local_endpoint().port();
}

std::string HttpServer::url() const {
    auto endpoint = state_->acceptor.local_endpoint();
    auto host = endpoint.address().to_string();
    if (endpoint.address().is_v6())
        host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(endpoint.port());
}

void HttpServer::run() {
    auto& state = *state_;
    net::dispatch(state.control, [&state] { state.accept(); });
    {
        std::jthread signal_waiter;
        if (state.signals_blocked)
            signal_waiter =
                std::jthread([&state](std::stop_token stop) { state.wait_for_signals(stop); });
        std::vector<std::jthread> threads;
        for (unsigned i = 1; i < state.context->options.threads; ++i) {
            threads.emplace_back([&state] { state.run_io(); });
        }
        state.run_io();
    }
    state.registry->clear_on_empty();
}

void HttpServer::stop() {
    net::post(state_->control, [state = state_.get()] { state->begin_shutdown(); });
}

}  // namespace maelstrand::http
