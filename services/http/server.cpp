#include "services/http/server.h"

#include <atomic>
#include <csignal>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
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
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "services/http/log.h"

namespace maelstrand::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

namespace {

// After an early refusal the client may still be sending a body; reading (and dropping) a
// little of it before closing keeps the kernel from resetting the connection under the reply.
constexpr auto LINGER_TIME = std::chrono::seconds(1);
constexpr std::size_t LINGER_BYTES = 8 * 1024 * 1024;
constexpr std::size_t IDLE_BUFFER_BYTES = 16 * 1024;
constexpr std::size_t UPLOAD_BUFFER_BYTES = 64 * 1024;
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(100);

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
    const ServerOptions options;
    const Router router;
    std::atomic<std::uint64_t> next_request_id{1};
};

class Connection;

// The live connections, so that shutdown can reach each of them, and the signal that the last
// one has gone.
class ConnectionRegistry {
  public:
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
    Connection(tcp::socket socket, std::shared_ptr<ServerContext> context,
               std::shared_ptr<ConnectionRegistry> registry)
        : stream_(std::move(socket)),
          context_(std::move(context)),
          registry_(std::move(registry)) {}

    ~Connection() {
        if (registry_id_ != 0)
            registry_->remove(registry_id_);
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
        });
    }

  private:
    template <class Body>
    struct Outgoing {
        bhttp::response<Body> message;
        std::optional<bhttp::response_serializer<Body>> serializer;
    };

    const ServerOptions& options() const { return context_->options; }

    void read_header() {
        header_parser_.emplace();
        // The route's limit is applied once the route is known.
        header_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (buffer_.size() == 0 && buffer_.capacity() > IDLE_BUFFER_BYTES)
            buffer_.shrink_to_fit();
        if (stopping_)
            return close_now();
        idle_ = true;
        stream_.expires_after(options().idle_timeout);
        bhttp::async_read_header(
            stream_, buffer_, *header_parser_,
            [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(error_code ec) {
        idle_ = false;
        if (ec == bhttp::error::header_limit)
            return refuse_unread(431, "Request header too large");
        if (ec && is_http_error(ec) && !is_disconnect(ec)) {
            return refuse_unread(400, "Malformed request");
        }
        if (ec)
            return close_now();
        try {
            begin_exchange();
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
        stream_.expires_after(options().idle_timeout);
        bhttp::async_write(stream_, *interim,
                           [self = shared_from_this(), interim](error_code ec, std::size_t) {
                               if (ec)
                                   return self->abandon();
                               self->start_body();
                           });
    }

    void read_body() {
        auto limit = route_->options.body_limit;
        if (route_->options.stream_body_to_file) {
            // Beast reads no more at once than the buffer holds; room for big reads makes a
            // large upload cost few system calls. It shrinks again once the connection is idle.
            buffer_.reserve(UPLOAD_BUFFER_BYTES);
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

    template <class Parser>
    void read_body_piece(Parser& parser) {
        stream_.expires_after(options().idle_timeout);
        bhttp::async_read_some(stream_, buffer_, parser,
                               [self = shared_from_this(), &parser](error_code ec, std::size_t) {
                                   if (ec)
                                       return self->on_body_failed(ec);
                                   if (!parser.is_done())
                                       return self->read_body_piece(parser);
                                   self->on_body_done();
                               });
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

    void send(Response reply) {
        bool keep_alive = keep_alive_ && !reply.close_connection && !stopping_;
        linger_ = body_pending_;
        status_ = reply.status;
        on_sent_ = std::move(reply.on_sent);
        if (reply.file) {
            auto body = std::move(*reply.file);
            return send_message<FileReplyBody>(std::move(body), reply, keep_alive);
        }
        auto body = std::move(reply.body);
        send_message<bhttp::string_body>(std::move(body), reply, keep_alive);
    }

    template <class Body>
    void send_message(typename Body::value_type body, const Response& reply, bool keep_alive) {
        auto out = std::make_shared<Outgoing<Body>>();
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
        write_piece(std::move(out), keep_alive);
    }

    template <class Body>
    void write_piece(std::shared_ptr<Outgoing<Body>> out, bool keep_alive) {
        stream_.expires_after(options().idle_timeout);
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
        std::string line = "req=" + std::to_string(request_.id) + " " + method_text_ + " " +
                           request_.path + " " + (aborted ? "aborted" : std::to_string(status_)) +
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

    std::optional<bhttp::request_parser<bhttp::empty_body>> header_parser_;
    std::optional<bhttp::request_parser<bhttp::string_body>> string_parser_;
    std::optional<bhttp::request_parser<bhttp::file_body>> file_parser_;

    Request request_;
    const Route* route_ = nullptr;
    std::string method_text_;
    std::chrono::steady_clock::time_point started_;
    bool keep_alive_ = false;
    bool body_pending_ = false;
    unsigned status_ = 0;
    std::uint64_t bytes_out_ = 0;
    std::function<void()> on_sent_;

    bool idle_ = false;
    bool stopping_ = false;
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

ListenAddress resolve_listen_address(const std::string& host) {
    auto address = resolve_address(host);
    return {address.to_string(), address.is_loopback()};
}

struct HttpServer::State {
    State(ServerOptions options, Router router)
        : context(std::make_shared<ServerContext>(std::move(options), std::move(router))) {}

    void accept();
    void begin_shutdown();
    void run_io();

    std::shared_ptr<ServerContext> context;
    std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
    net::io_context ioc;
    // Acceptor, signals and timers are touched only through this strand.
    net::strand<net::io_context::executor_type> control{ioc.get_executor()};
    tcp::acceptor acceptor{control};
    net::signal_set signals{control};
    net::steady_timer grace_timer{control};
    net::steady_timer retry_timer{control};
    bool stopping = false;
};

void HttpServer::State::accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
        if (stopping || ec == net::error::operation_aborted)
            return;
        if (ec) {
            // Out of descriptors, most likely: let connections finish before trying again.
            log_line("accept failed: " + ec.message());
            retry_timer.expires_after(ACCEPT_RETRY_DELAY);
            retry_timer.async_wait([this](error_code wait_ec) {
                if (!wait_ec && !stopping)
                    accept();
            });
            return;
        }
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Connection>(std::move(socket), context, registry)->start();
        accept();
    });
}

void HttpServer::State::begin_shutdown() {
    if (stopping)
        return;
    stopping = true;
    error_code ec;
    acceptor.close(ec);
    signals.cancel(ec);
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

HttpServer::HttpServer(ServerOptions options, Router router)
    : state_(std::make_unique<State>(std::move(options), std::move(router))) {
    if (state_->context->options.handle_signals) {
        // Installed now so that a signal that arrives before run() is kept, not fatal.
        state_->signals.add(SIGINT);
        state_->signals.add(SIGTERM);
    }
}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::listen() {
    const auto& options = state_->context->options;
    tcp::endpoint endpoint(resolve_address(options.listen_address), options.port);
    auto& acceptor = state_->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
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
    if (state.context->options.handle_signals) {
        state.signals.async_wait([&state](error_code ec, int) {
            if (!ec)
                state.begin_shutdown();
        });
    }
    net::dispatch(state.control, [&state] { state.accept(); });
    {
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
