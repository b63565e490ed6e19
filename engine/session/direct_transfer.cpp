#include "session/direct_transfer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include "core/crypto.h"
#include "core/text_util.h"
#include "session/session.h"
#include "session/transfer_files.h"

namespace maelstrand::direct {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Asio's error values are the system's (errno, or the Winsock codes), so its failures read as the
// system's own: "connect: Connection refused".
[[noreturn]] void fail_system(const char* what, const ErrorCode& error) {
    throw std::system_error(error.value(), std::system_category(), what);
}

[[noreturn]] void fail_timeout() {
    throw DirectTimeout("timed out");
}

Clock::time_point deadline_after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// A socket's own I/O context, so that each wait runs on the thread that waits, and the socket or
// acceptor on it (only one of them is ever open).
struct SocketState {
    asio::io_context context{1};
    tcp::socket socket{context};
    tcp::acceptor acceptor{context};
};

// The one way into the sockets' state, for the operations below.
struct SocketAccess {
    static SocketState& state(Socket& socket) { return *socket.state_; }
    static SocketState& state(ListeningSocket& socket) { return *socket.state_; }
    static const Socket::Interrupt& interrupt(const Socket& socket) { return socket.interrupt_; }
    template <class Owner>
    static void adopt(Owner& socket, std::unique_ptr<SocketState> state, double timeout_seconds) {
        socket.state_ = std::move(state);
        socket.timeout_ = timeout_seconds;
    }
};

namespace {

// ---- Waiting on a socket ----

struct Outcome {
    bool done = false;
    bool timed_out = false;
    ErrorCode error;
    std::size_t bytes = 0;
};

// The completion handler of run_bounded's operations: transfers report a byte count, waits,
// connects and accepts none. Not generic, so that Asio's choice among its overloads (an accept
// that hands over a new socket, say) sees exactly these two.
struct Completion {
    Outcome& outcome;
    void operator()(const ErrorCode& error) const {
        outcome.done = true;
        outcome.error = error;
    }
    void operator()(const ErrorCode& error, std::size_t bytes) const {
        (*this)(error);
        outcome.bytes = bytes;
    }
};

// Runs one asynchronous operation on `object` (a socket or an acceptor), started by `start` with
// its completion handler, until it completes or `deadline` passes. With an interrupt the context
// runs at most a slice at a time and the interrupt is called in between, so a cancelled transfer
// does not sit out a stalled peer. An operation that has not completed is cancelled and its
// completion waited for, so nothing refers to this call's outcome once it returns or throws.
// An operation that completes while it is cancelled keeps its result (no byte is lost).
template <class Object, class Start>
Outcome run_bounded(asio::io_context& context, Object& object, const Socket::Interrupt& interrupt,
                    Clock::time_point deadline, Start&& start) {
    if (interrupt)
        interrupt();
    Outcome outcome;
    start(Completion{outcome});
    auto settle = [&] {
        ErrorCode ignored;
        object.cancel(ignored);
        context.restart();
        context.run();
    };
    const auto slice = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(DIRECT_INTERRUPT_SLICE_SECONDS));
    for (;;) {
        const Clock::time_point now = Clock::now();
        context.restart();
        context.run_until(interrupt ? std::min(deadline, now + slice) : deadline);
        if (outcome.done)
            return outcome;
        if (Clock::now() >= deadline) {
            settle();
            if (outcome.error == asio::error::operation_aborted)
                outcome.timed_out = true;
            return outcome;
        }
        if (interrupt) {
            try {
                interrupt();
            } catch (...) {
                settle();
                throw;
            }
        }
    }
}

// One receive of at most `size` bytes, waiting until `deadline`; 0 at the end of the stream.
std::size_t recv_some(Socket& connection, std::uint8_t* data, std::size_t size,
                      Clock::time_point deadline) {
    SocketState& state = SocketAccess::state(connection);
    Outcome outcome =
        run_bounded(state.context, state.socket, SocketAccess::interrupt(connection), deadline,
                    [&](auto handler) {
                        state.socket.async_read_some(asio::buffer(data, size), std::move(handler));
                    });
    if (outcome.timed_out)
        fail_timeout();
    if (outcome.error == asio::error::eof)
        return 0;
    if (outcome.error)
        fail_system("recv", outcome.error);
    return outcome.bytes;
}

// One receive with the connection's whole time-out.
std::size_t recv_some(Socket& connection, std::uint8_t* data, std::size_t size) {
    return recv_some(connection, data, size, deadline_after(connection.timeout()));
}

// Offers the system all that is left at every step: Asio's own conditions hand it at most
// 64 KiB a call, which costs a frame of many megabytes hundreds of calls.
struct TransferRest {
    std::size_t size;
    std::size_t operator()(const ErrorCode& error, std::size_t done) const {
        return error ? 0 : size - done;
    }
};

void send_all(Socket& connection, const std::uint8_t* data, std::size_t size) {
    SocketState& state = SocketAccess::state(connection);
    Outcome outcome = run_bounded(state.context, state.socket, SocketAccess::interrupt(connection),
                                  deadline_after(connection.timeout()), [&](auto handler) {
                                      asio::async_write(state.socket, asio::buffer(data, size),
                                                        TransferRest{size}, std::move(handler));
                                  });
    if (outcome.timed_out)
        fail_timeout();
    if (outcome.error)
        fail_system("send", outcome.error);
}

// ---- Frames ----

void put_frame_length(std::uint8_t* header, std::uint64_t length) {
    for (std::size_t i = 0; i < DIRECT_FRAME_HEADER_BYTES; ++i) {
        header[DIRECT_FRAME_HEADER_BYTES - 1 - i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
}

void recv_exact_into(Socket& connection, std::uint8_t* data, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        std::size_t piece = std::min(size - filled, DIRECT_RECV_PIECE_BYTES);
        std::size_t got = recv_some(connection, data + filled, piece);
        if (got == 0)
            throw DirectError("Direct connection closed during file transfer.");
        filled += got;
    }
}

// Reads a frame's header; refuses a length of 0 or above `limit`.
std::size_t recv_frame_length(Socket& connection, std::int64_t limit) {
    std::uint8_t header[DIRECT_FRAME_HEADER_BYTES];
    recv_exact_into(connection, header, sizeof header);
    std::uint64_t length = 0;
    for (std::uint8_t byte : header)
        length = (length << 8) | byte;
    if (length == 0 || limit < 0 || length > static_cast<std::uint64_t>(limit)) {
        throw DirectError("Direct file chunk had an invalid size.");
    }
    return static_cast<std::size_t>(length);
}

// A frame's bytes, allocated but never written before use: the system hands out the pages only
// as data lands in them, so room for the frame a peer announced costs memory only as fast as the
// frame arrives, and a buffer that a stream cycles through is neither cleared nor copied.
class FrameBuffer {
  public:
    std::uint8_t* data() const { return bytes_.get(); }
    // Room for at least `size` bytes; what the buffer held is gone when it had to grow.
    void reserve(std::size_t size) {
        if (size <= capacity_)
            return;
        bytes_.reset();
        bytes_.reset(new std::uint8_t[size]);
        capacity_ = size;
    }

  private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;
};

// Reads one frame's body into `buffer`, which keeps its room for the frames after it; returns
// the body's length.
std::size_t recv_frame_into(Socket& connection, std::int64_t limit, FrameBuffer& buffer) {
    const std::size_t size = recv_frame_length(connection, limit);
    buffer.reserve(size);
    recv_exact_into(connection, buffer.data(), size);
    return size;
}

// Reads one frame's body into `buffer`; returns the body's length.
std::size_t recv_frame_into(Socket& connection, std::int64_t limit, Bytes& buffer) {
    const std::size_t size = recv_frame_length(connection, limit);
    // The buffer grows with what arrives, not with what the header claims: a peer that
    // announces a large frame and sends nothing costs one step, not the whole frame.
    for (std::size_t got = 0; got < size;) {
        const std::size_t step = std::min(size - got, DIRECT_RECEIVE_STEP_BYTES);
        if (buffer.size() < got + step)
            buffer.resize(got + step);
        recv_exact_into(connection, buffer.data() + got, step);
        got += step;
    }
    return size;
}

// ---- Addresses ----

// Canonical dotted-decimal IPv4 only: four parts of 1 to 3 digits, no leading zeros, each at
// most 255. Returns the address in host byte order. The system's parser does the work; only
// the text it writes back is compared, since some platforms' parsers also take shorthand forms
// ("10.1", leading zeros, hexadecimal parts).
std::optional<std::uint32_t> parse_canonical_ipv4(const std::string& text) {
    ErrorCode error;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(text, error);
    if (error || address.to_string() != text)
        return std::nullopt;
    return address.to_uint();
}

struct Block {
    std::uint32_t base;
    int prefix;
    bool contains(std::uint32_t address) const {
        std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
        return (address & mask) == base;
    }
};

// The IPv4 blocks that are not globally reachable (the reserved, private, loopback, link-local,
// documentation and benchmarking blocks). The shared address space 100.64.0.0/10 of carrier NAT
// is deliberately absent: it is not a network of the user's own.
constexpr Block NOT_GLOBALLY_REACHABLE[] = {
    {0x00000000, 8},  {0x0A000000, 8},  {0x7F000000, 8},  {0xA9FE0000, 16}, {0xAC100000, 12},
    {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15}, {0xC6336400, 24},
    {0xCB007100, 24}, {0xF0000000, 4},  {0xFFFFFFFF, 32},
};
// Inside 192.0.0.0/24 but globally reachable (anycast service addresses).
constexpr std::uint32_t GLOBALLY_REACHABLE_EXCEPTIONS[] = {0xC0000009, 0xC000000A};
constexpr Block MULTICAST{0xE0000000, 4};
constexpr Block LOOPBACK{0x7F000000, 8};

bool is_private(std::uint32_t address) {
    if (std::find(std::begin(GLOBALLY_REACHABLE_EXCEPTIONS),
                  std::end(GLOBALLY_REACHABLE_EXCEPTIONS),
                  address) != std::end(GLOBALLY_REACHABLE_EXCEPTIONS)) {
        return false;
    }
    return std::any_of(std::begin(NOT_GLOBALLY_REACHABLE), std::end(NOT_GLOBALLY_REACHABLE),
                       [&](const Block& block) { return block.contains(address); });
}

bool is_loopback_host(const std::string& host) {
    auto address = parse_canonical_ipv4(host);
    return address && LOOPBACK.contains(*address);
}

tcp::endpoint ipv4_endpoint(const std::string& host, int port) {
    ErrorCode error;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(host, error);
    if (error)
        throw DirectError("Not an IPv4 address: " + host);
    return {address, static_cast<std::uint16_t>(port)};
}

// The local address the system would use towards the probe address; connecting a UDP socket
// only picks the route and sends nothing. The probe lives for this call alone: a child process
// started meanwhile that inherited it would hold nothing of use.
std::optional<std::string> default_route_address() {
    asio::io_context context{1};
    asio::ip::udp::socket probe(context);
    ErrorCode error;
    probe.open(asio::ip::udp::v4(), error);
    if (error)
        return std::nullopt;
    probe.connect({asio::ip::make_address_v4(DIRECT_ROUTE_PROBE_HOST), DIRECT_ROUTE_PROBE_PORT},
                  error);
    if (error)
        return std::nullopt;
    const asio::ip::udp::endpoint own = probe.local_endpoint(error);
    if (error)
        return std::nullopt;
    return own.address().to_string();
}

std::vector<std::string> host_name_addresses() {
    ErrorCode error;
    const std::string name = asio::ip::host_name(error);
    if (error)
        return {};
    asio::io_context context{1};
    tcp::resolver resolver(context);
    const auto found = resolver.resolve(tcp::v4(), name, "", tcp::resolver::flags(), error);
    if (error)
        return {};
    std::vector<std::string> addresses;
    for (const auto& entry : found) {
        if (entry.endpoint().address().is_v4())
            addresses.push_back(entry.endpoint().address().to_string());
    }
    return addresses;
}

// ---- Handshake pieces ----

// Wire values are compared as they arrive: only a text can match.
bool text_member_is(const json& object, const char* key, const std::string& expected) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool auth_member_is(const json& object, const std::string& expected) {
    auto it = object.find("auth");
    return it != object.end() && it->is_string() &&
           constant_time_equal(it->get_ref<const std::string&>(), expected);
}

void emit(const DirectHooks& hooks, const std::string& type, const json& payload) {
    if (hooks.emit)
        hooks.emit(type, payload);
}

void log_line(const DirectHooks& hooks, const std::string& text) {
    emit(hooks, "log", {{"text", text}});
}

void check_cancelled(const DirectHooks& hooks) {
    if (hooks.raise_if_cancelled)
        hooks.raise_if_cancelled();
}

std::string streaming_text(const DirectTransfer& transfer, std::int64_t percent) {
    return "Direct streaming " + transfer.filename + ": " + std::to_string(percent) + "%";
}

void emit_progress(const DirectHooks& hooks, const TransferRef& ref, const DirectTransfer& transfer,
                   std::int64_t done, MonotonicTime started) {
    std::int64_t percent = _transfer_percent(done, transfer.size);
    emit(hooks, "transfer",
         transfer_event(ref, TransferStep::direct, streaming_text(transfer, percent),
                        _transfer_metrics(done, transfer.size, started), percent));
}

TransferRef send_ref(const DirectTransfer& transfer) {
    return {transfer.file_id, "send", transfer.filename, transfer.size};
}

TransferRef receive_ref(const DirectTransfer& transfer) {
    return {transfer.file_id, "receive", transfer.filename, transfer.size};
}

// ---- The stages of a stream ----

// The buffers a stream cycles through, each holding one chunk and, where it lies, the chunk's
// encrypted form. Three keep every stage busy while the whole-file hash, the one step that
// cannot be split, runs without a pause: on the sender one chunk is read and hashed while the
// one before it is encrypted and the one before that goes out; on the receiver one arrives while
// the one before it is decrypted and the one before that is hashed and written.
constexpr std::int64_t STREAM_BUFFERS = 3;
// Chunks are independent of each other (a nonce and a tag each), so this many helpers encrypt
// or decrypt them side by side; it matters where the cipher is slower than the hash.
constexpr std::int64_t STREAM_CIPHER_THREADS = 2;
// The sender reads a chunk in pieces of this size, and its hash follows the pieces as they
// come, so that reading the file is off the hash's path.
constexpr std::size_t STREAM_READ_PIECE_BYTES = 1048576;

// What the helper threads of one stream share: where the chunk in each buffer stands, one lock
// and condition over all of it, and the failure that ends the stream. A chunk's stage is a
// number that only grows while the chunk holds its buffer; a buffer passed on to the chunk
// STREAM_BUFFERS later counts every stage of the earlier one as reached.
//
// A failure is charged to the chunk it came with, and the stream ends there: the stages of the
// chunks before it go on, so that the earliest failure is the one that surfaces (a chunk that
// would not decrypt, say, and not the broken connection behind it). Every wait ends once the
// stream has ended for the chunk it waits for, or when the owner abandons the stream.
class StreamStages {
  public:
    struct Buffer {
        FrameBuffer bytes;
        std::int64_t chunk = 0;  // the chunk it holds, or waits for while its stage is 0
        int stage = 0;
        std::size_t filled = 0;  // sender: plaintext bytes read so far
        std::size_t length = 0;  // plaintext bytes (sender: once read; receiver: once decrypted)
        std::size_t frame = 0;   // receiver: the frame's length once it arrived
    };

    StreamStages() {
        for (std::int64_t i = 0; i < STREAM_BUFFERS; ++i)
            buffers_[i].chunk = i;
    }

    Buffer& buffer(std::int64_t index) { return buffers_[index % STREAM_BUFFERS]; }

    // Waits until chunk `index` has reached `stage`; false when the stream ended for it first.
    bool wait_for(std::int64_t index, int stage) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return reached(index, stage) || ended_for(index); });
        return !ended_for(index);
    }
    // The same with a bound on each look, calling `check` (the cancellation test) in between.
    bool wait_for(std::int64_t index, int stage, const std::function<void()>& check) {
        const auto slice = std::chrono::duration<double>(DIRECT_INTERRUPT_SLICE_SECONDS);
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (changed_.wait_for(lock, slice,
                                      [&] { return reached(index, stage) || ended_for(index); }))
                    return !ended_for(index);
            }
            if (check)
                check();
        }
    }
    // Waits until the chunk has more than `seen` bytes read, or is read whole; gives the bytes
    // read and whether that is all. Nothing when the stream ended for the chunk first.
    std::optional<std::pair<std::size_t, bool>> wait_for_bytes(std::int64_t index, int read_stage,
                                                               std::size_t seen) {
        std::unique_lock lock(mutex_);
        Buffer& held = buffer(index);
        changed_.wait(lock, [&] {
            return (held.chunk == index && held.filled > seen) || reached(index, read_stage) ||
                   ended_for(index);
        });
        if (ended_for(index))
            return std::nullopt;
        return std::pair(held.filled, reached(index, read_stage));
    }
    // Waits until every chunk before the point where the stream ended (all `total` when it did
    // not end) has reached `stage`, so that a failure among them is the one that surfaces.
    void wait_settled(std::int64_t total, int stage, const std::function<void()>& check) {
        for (;;) {
            std::int64_t end = 0;
            {
                std::lock_guard lock(mutex_);
                end = std::min(total, failed_at_);
                if (end <= 0 || abandoned_ || reached(end - 1, stage))
                    return;
            }
            wait_for(end - 1, stage, check);
        }
    }
    // Whether the stream still goes on for chunk `index`.
    bool going_on(std::int64_t index) {
        std::lock_guard lock(mutex_);
        return !ended_for(index);
    }

    void advance(std::int64_t index, int stage) {
        {
            std::lock_guard lock(mutex_);
            buffer(index).stage = stage;
        }
        changed_.notify_all();
    }
    void set_filled(std::int64_t index, std::size_t filled) {
        {
            std::lock_guard lock(mutex_);
            buffer(index).filled = filled;
        }
        changed_.notify_all();
    }
    // Passes the chunk's buffer on to the chunk STREAM_BUFFERS later.
    void release(std::int64_t index) {
        {
            std::lock_guard lock(mutex_);
            Buffer& held = buffer(index);
            held.chunk = index + STREAM_BUFFERS;
            held.stage = 0;
            held.filled = 0;
            held.length = 0;
            held.frame = 0;
        }
        changed_.notify_all();
    }

    void fail(std::int64_t index, std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (index < failed_at_) {
                failed_at_ = index;
                failure_ = std::move(error);
            }
        }
        changed_.notify_all();
    }
    void abandon() {
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        changed_.notify_all();
    }
    // Throws the earliest failure, if there is one. Call once every helper has ended.
    void rethrow_failure() {
        std::lock_guard lock(mutex_);
        if (failure_)
            std::rethrow_exception(failure_);
    }

  private:
    bool reached(std::int64_t index, int stage) const {
        const Buffer& held = buffers_[index % STREAM_BUFFERS];
        return held.chunk > index || (held.chunk == index && held.stage >= stage);
    }
    bool ended_for(std::int64_t index) const { return abandoned_ || index >= failed_at_; }

    std::mutex mutex_;
    std::condition_variable changed_;
    Buffer buffers_[STREAM_BUFFERS];
    std::int64_t failed_at_ = std::numeric_limits<std::int64_t>::max();
    std::exception_ptr failure_;
    bool abandoned_ = false;
};

// The helper threads of one stream. Each runs one stage over its chunks; whatever it throws is
// charged to the chunk it was working on. Whichever way the owner leaves, the stream is
// abandoned and every helper waited for, since they use the owner's buffers, file and hash.
class StageThreads {
  public:
    explicit StageThreads(StreamStages& stages) : stages_(stages) {}
    ~StageThreads() { finish(); }
    StageThreads(const StageThreads&) = delete;
    StageThreads& operator=(const StageThreads&) = delete;

    // `run` keeps the chunk it works on in the index it is given.
    void start(std::function<void(std::int64_t& index)> run) {
        threads_.emplace_back([this, run = std::move(run)] {
            std::int64_t index = 0;
            try {
                run(index);
            } catch (...) {
                stages_.fail(index, std::current_exception());
            }
        });
    }
    // Ends the stream for every helper still waiting and waits for all of them.
    void finish() noexcept {
        stages_.abandon();
        for (std::thread& thread : threads_) {
            if (thread.joinable())
                thread.join();
        }
        threads_.clear();
    }

  private:
    StreamStages& stages_;
    std::vector<std::thread> threads_;
};

// ---- Sender ----

// Accept cycles until an authenticated connection arrives or the accept window closes.
Socket await_authenticated_connection(DirectListener& listener, const DirectTransfer& transfer,
                                      const DirectHooks& hooks, MonotonicTime deadline) {
    while (monotonic_now() < deadline) {
        check_cancelled(hooks);
        if (hooks.peer_gave_up && hooks.peer_gave_up()) {
            throw DirectError("Peer could not reach the direct transfer listener.");
        }
        std::optional<Socket> connection;
        try {
            connection = accept_direct(listener.socket, hooks.timeouts.idle_seconds);
        } catch (const std::system_error& error) {
            throw DirectError(std::string("Direct listener failed: ") + error.what());
        }
        if (!connection)
            continue;
        connection->set_interrupt(hooks.raise_if_cancelled);
        try {
            _verify_direct_handshake(*connection, transfer, listener.token);
            return std::move(*connection);
        } catch (const TransferCancelled&) {
            throw;
        } catch (const std::exception& error) {
            connection->close();
            log_line(hooks,
                     std::string("Ignored unauthenticated direct connection: ") + error.what());
        }
    }
    throw DirectTimeout("Peer did not connect directly before timeout.");
}

std::string stream_file(Socket& connection, const fs::path& path, const DirectTransfer& transfer,
                        const DirectHooks& hooks, MonotonicTime started) {
    _send_json_line(connection, {{"chunks", transfer.total_chunks},
                                 {"file_id", transfer.file_id},
                                 {"ok", true},
                                 {"protocol", DIRECT_PROTOCOL}});
    FileReader reader(path);
    const auto chunk_size =
        static_cast<std::size_t>(std::max<std::int64_t>(0, transfer.chunk_size));
    const std::int64_t total = transfer.total_chunks;
    // Each buffer is a whole frame: the chunk is read in behind the length and the nonce, hashed,
    // and encrypted where it lies (the ciphertext is as long as the plaintext, the tag follows
    // it), so a frame leaves in one send. Reading, hashing and encrypting run on helpers; this
    // thread sends the frames in order, so that the connection's waits see the cancellation.
    enum Stage { read = 1, hashed, encrypted };
    constexpr std::size_t plaintext_at = DIRECT_FRAME_HEADER_BYTES + GCM_NONCE_BYTES;
    StreamStages stages;
    Sha256 digest;
    // Declared after everything the helpers use, so that on every way out they end first.
    StageThreads helpers(stages);
    helpers.start([&](std::int64_t& index) {
        for (; index < total; ++index) {
            if (!stages.wait_for(index, 0))
                return;
            FrameBuffer& frame = stages.buffer(index).bytes;
            frame.reserve(DIRECT_FRAME_HEADER_BYTES + chunk_size + CHUNK_OVERHEAD);
            std::uint8_t* plaintext = frame.data() + plaintext_at;
            std::size_t filled = 0;
            while (filled < chunk_size && stages.going_on(index)) {
                const std::size_t want = std::min(chunk_size - filled, STREAM_READ_PIECE_BYTES);
                const std::size_t got = reader.read(plaintext + filled, want);
                filled += got;
                if (got < want)
                    break;  // the end of the file
                stages.set_filled(index, filled);
            }
            stages.set_filled(index, filled);
            stages.buffer(index).length = filled;  // published by the stage that follows
            stages.advance(index, read);
        }
    });
    helpers.start([&](std::int64_t& index) {
        for (; index < total; ++index) {
            for (std::size_t hashed_bytes = 0;;) {
                auto progress = stages.wait_for_bytes(index, read, hashed_bytes);
                if (!progress)
                    return;
                // Known to be in place once bytes were read into it.
                const std::uint8_t* plaintext = stages.buffer(index).bytes.data() + plaintext_at;
                digest.update(plaintext + hashed_bytes, progress->first - hashed_bytes);
                hashed_bytes = progress->first;
                if (progress->second)
                    break;
            }
            stages.advance(index, hashed);
        }
    });
    for (std::int64_t lane = 0; lane < STREAM_CIPHER_THREADS; ++lane) {
        helpers.start([&, lane](std::int64_t& index) {
            for (index = lane; index < total; index += STREAM_CIPHER_THREADS) {
                if (!stages.wait_for(index, hashed))
                    return;
                StreamStages::Buffer& frame = stages.buffer(index);
                std::uint8_t* chunk = frame.bytes.data() + DIRECT_FRAME_HEADER_BYTES;
                encrypt_chunk_to(transfer.file_key, transfer.session_id, transfer.file_id, index,
                                 total, chunk + GCM_NONCE_BYTES, frame.length, chunk);
                put_frame_length(frame.bytes.data(), frame.length + CHUNK_OVERHEAD);
                stages.advance(index, encrypted);
            }
        });
    }
    std::int64_t sent = 0;
    const TransferRef ref = send_ref(transfer);
    const std::function<void()> check = [&] { check_cancelled(hooks); };
    for (std::int64_t index = 0; index < total; ++index) {
        check_cancelled(hooks);
        if (!stages.wait_for(index, encrypted, check))
            break;
        StreamStages::Buffer& frame = stages.buffer(index);
        const std::size_t length = frame.length;
        try {
            send_all(connection, frame.bytes.data(),
                     DIRECT_FRAME_HEADER_BYTES + length + CHUNK_OVERHEAD);
        } catch (const TransferCancelled&) {
            throw;
        } catch (...) {
            stages.fail(index, std::current_exception());
            break;
        }
        stages.release(index);
        sent += static_cast<std::int64_t>(length);
        emit_progress(hooks, ref, transfer, sent, started);
    }
    helpers.finish();
    stages.rethrow_failure();
    return digest.finish_hex();
}

// ---- Receiver ----

json request_line(const DirectTransfer& transfer, const DirectOffer& offer) {
    return {{"auth", _direct_auth(transfer.file_key, transfer.session_id, transfer.file_id,
                                  offer.token, offer.sender_id, transfer.own_client_id)},
            {"file_id", transfer.file_id},
            {"protocol", DIRECT_PROTOCOL},
            {"receiver_id", transfer.own_client_id},
            {"sender_id", offer.sender_id},
            {"session_id", transfer.session_id},
            {"token", offer.token}};
}

std::string receive_from(const DirectEndpoint& endpoint, const DirectOffer& offer,
                         const fs::path& partial_path, const DirectTransfer& transfer,
                         const DirectHooks& hooks) {
    Socket connection = connect_direct(endpoint, hooks.timeouts.connect_seconds,
                                       hooks.timeouts.idle_seconds, hooks.raise_if_cancelled);
    _send_json_line(connection, request_line(transfer, offer));
    json answer = _recv_json_line(connection, DIRECT_MAX_HANDSHAKE_BYTES);
    bool accepted = answer.contains("ok") && json_truthy(answer["ok"]) &&
                    text_member_is(answer, "file_id", transfer.file_id);
    if (!accepted)
        throw DirectError("direct sender rejected the connection");
    return _receive_direct_stream(connection, partial_path, transfer, hooks);
}

std::string failure_detail(const std::vector<std::string>& failures) {
    if (failures.empty())
        return "no endpoints attempted";
    std::string detail;
    for (std::size_t i = 0; i < failures.size() && i < DIRECT_REPORTED_FAILURES; ++i) {
        if (i > 0)
            detail += "; ";
        detail += failures[i];
    }
    return detail;
}

// Creates the partial file or empties the one an earlier attempt left.
void truncate_partial_file(const fs::path& path) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                "Could not open " + path.string());
    }
}

}  // namespace

// ---- Sockets ----

Socket::Socket() = default;

Socket::Socket(platform::NativeSocket handle, double timeout_seconds)
    : state_(std::make_unique<SocketState>()), timeout_(timeout_seconds) {
    ErrorCode error;
    state_->socket.assign(tcp::v4(), handle, error);
    if (error) {
        platform::close_socket(handle);
        fail_system("socket", error);
    }
}

Socket::~Socket() {
    close();
}

Socket::Socket(Socket&& other) noexcept = default;

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
        timeout_ = other.timeout_;
        interrupt_ = std::move(other.interrupt_);
    }
    return *this;
}

bool Socket::is_open() const {
    return state_ && state_->socket.is_open();
}

void Socket::send_all(const std::uint8_t* data, std::size_t size) {
    direct::send_all(*this, data, size);
}

std::size_t Socket::receive_some(std::uint8_t* data, std::size_t size) {
    return recv_some(*this, data, size);
}

void Socket::shutdown_send() noexcept {
    if (!is_open())
        return;
    ErrorCode ignored;
    state_->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

void Socket::reset() noexcept {
    if (!is_open())
        return;
    ErrorCode ignored;
    state_->socket.set_option(asio::socket_base::linger(true, 0), ignored);
    close();
}

void Socket::close() noexcept {
    if (!state_)
        return;
    ErrorCode ignored;
    state_->socket.close(ignored);
    state_.reset();
}

ListeningSocket::ListeningSocket() = default;

ListeningSocket::~ListeningSocket() {
    close();
}

ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept = default;

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
        timeout_ = other.timeout_;
    }
    return *this;
}

bool ListeningSocket::is_open() const {
    return state_ && state_->acceptor.is_open();
}

void ListeningSocket::close() noexcept {
    if (!state_)
        return;
    ErrorCode ignored;
    state_->acceptor.close(ignored);
    state_.reset();
}

Socket connect_direct(const DirectEndpoint& endpoint, double connect_seconds, double idle_seconds,
                      Socket::Interrupt interrupt) {
    const tcp::endpoint address = ipv4_endpoint(endpoint.host, endpoint.port);
    Socket connection(platform::open_tcp_socket(), idle_seconds);
    connection.set_interrupt(std::move(interrupt));
    SocketState& state = SocketAccess::state(connection);
    Outcome outcome = run_bounded(state.context, state.socket, SocketAccess::interrupt(connection),
                                  deadline_after(connect_seconds), [&](auto handler) {
                                      state.socket.async_connect(address, std::move(handler));
                                  });
    if (outcome.timed_out)
        fail_timeout();
    if (outcome.error)
        fail_system("connect", outcome.error);
    return connection;
}

std::optional<Socket> accept_direct(ListeningSocket& listening, double idle_seconds) {
    if (!listening.is_open())
        fail_system("accept", asio::error::bad_descriptor);
    SocketState& state = SocketAccess::state(listening);
    const Clock::time_point deadline = deadline_after(listening.timeout());
#ifdef _WIN32
    // Asio waits for a readable socket on Windows with a receive, which a listener refuses: the
    // connection is taken by Asio's own accept there and kept from child processes afterwards.
    auto accepted = std::make_unique<SocketState>();
    Outcome outcome = run_bounded(state.context, state.acceptor, {}, deadline, [&](auto handler) {
        state.acceptor.async_accept(accepted->socket, std::move(handler));
    });
    if (outcome.timed_out || outcome.error == asio::error::connection_aborted ||
        outcome.error == asio::error::connection_reset) {
        return std::nullopt;
    }
    if (outcome.error)
        fail_system("accept", outcome.error);
    platform::keep_from_children(accepted->socket.native_handle());
    Socket connection;
    SocketAccess::adopt(connection, std::move(accepted), idle_seconds);
    return connection;
#else
    Outcome outcome = run_bounded(state.context, state.acceptor, {}, deadline, [&](auto handler) {
        state.acceptor.async_wait(tcp::acceptor::wait_read, std::move(handler));
    });
    if (outcome.timed_out)
        return std::nullopt;
    if (outcome.error)
        fail_system("accept", outcome.error);
    // Taken by the platform layer, so that no child process started meanwhile inherits it.
    std::optional<platform::NativeSocket> taken =
        platform::accept_tcp_connection(state.acceptor.native_handle());
    if (!taken)
        return std::nullopt;
    return Socket(*taken, idle_seconds);
#endif
}

// ---- Local addresses ----

std::vector<std::string> system_host_candidates() {
    std::vector<std::string> candidates;
    if (auto route = default_route_address())
        candidates.push_back(*route);
    for (std::string& address : host_name_addresses())
        candidates.push_back(std::move(address));
    return candidates;
}

bool is_direct_address(const std::string& host) {
    auto address = parse_canonical_ipv4(host);
    if (!address || *address == 0 || MULTICAST.contains(*address))
        return false;
    return is_private(*address);
}

std::vector<std::string> _local_direct_hosts(const HostCandidates& gather) {
    std::vector<std::string> candidates = gather ? gather() : std::vector<std::string>{};
    candidates.push_back(DIRECT_LOOPBACK_HOST);
    std::vector<std::string> hosts;
    for (const std::string& candidate : candidates) {
        if (!is_direct_address(candidate))
            continue;
        if (std::find(hosts.begin(), hosts.end(), candidate) != hosts.end())
            continue;
        hosts.push_back(candidate);
    }
    std::sort(hosts.begin(), hosts.end(), [](const std::string& a, const std::string& b) {
        return std::pair(is_loopback_host(a), a) < std::pair(is_loopback_host(b), b);
    });
    return hosts;
}

std::vector<std::string> offered_direct_hosts(const std::vector<std::string>& hosts) {
    if (hosts.size() <= DIRECT_MAX_ENDPOINTS)
        return hosts;
    std::vector<std::string> offered(hosts.begin(), hosts.begin() + DIRECT_MAX_ENDPOINTS);
    if (std::find(offered.begin(), offered.end(), DIRECT_LOOPBACK_HOST) == offered.end()) {
        offered.back() = DIRECT_LOOPBACK_HOST;
    }
    return offered;
}

// ---- Listener ----

std::optional<DirectListener> _create_direct_listener(const std::vector<std::string>& hosts,
                                                      const DirectLog& log,
                                                      double accept_poll_seconds) {
    if (hosts.empty())
        return std::nullopt;
    DirectListener listener;
    const platform::NativeSocket handle = platform::open_tcp_socket();
    auto state = std::make_unique<SocketState>();
    ErrorCode error;
    state->acceptor.assign(tcp::v4(), handle, error);
    if (error) {
        platform::close_socket(handle);
        fail_system("socket", error);
    }
    int port = 0;
    try {
        auto check = [&](const char* what) {
            if (error)
                fail_system(what, error);
        };
        state->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        check("setsockopt");
        state->acceptor.bind({asio::ip::address_v4::any(), 0}, error);
        check("bind");
        state->acceptor.listen(DIRECT_LISTEN_BACKLOG, error);
        check("listen");
        const tcp::endpoint bound = state->acceptor.local_endpoint(error);
        check("getsockname");
        port = bound.port();
    } catch (const std::system_error& failure) {
        state->acceptor.close(error);
        if (log)
            log(std::string("Direct transfer listener could not start: ") + failure.what());
        return std::nullopt;
    }
    SocketAccess::adopt(listener.socket, std::move(state), accept_poll_seconds);
    for (const std::string& host : offered_direct_hosts(hosts)) {
        listener.endpoints.push_back({host, port});
    }
    listener.token = b64e(random_bytes(DIRECT_TOKEN_BYTES));
    return listener;
}

void _close_direct_listener(DirectListener* listener) {
    if (listener != nullptr)
        listener->socket.close();
}

json direct_transfer_block(const DirectListener& listener, const std::string& sender_id, double now,
                           double accept_seconds) {
    json endpoints = json::array();
    for (const DirectEndpoint& endpoint : listener.endpoints) {
        endpoints.push_back({{"host", endpoint.host}, {"port", endpoint.port}});
    }
    return {{"protocol", DIRECT_PROTOCOL},
            {"sender_id", sender_id},
            {"token", listener.token},
            {"endpoints", std::move(endpoints)},
            {"expires_at", static_cast<std::int64_t>(std::floor(now + accept_seconds))}};
}

// ---- Offers ----

bool _offer_has_direct_transfer(const json& offer) {
    if (!offer.is_object())
        return false;
    auto it = offer.find("direct_transfer");
    return it != offer.end() && it->is_object() && text_member_is(*it, "protocol", DIRECT_PROTOCOL);
}

std::vector<DirectEndpoint> _direct_endpoints_from_offer(const json& direct_transfer) {
    std::vector<DirectEndpoint> endpoints;
    if (!direct_transfer.is_object())
        return endpoints;
    auto list = direct_transfer.find("endpoints");
    if (list == direct_transfer.end() || !list->is_array())
        return endpoints;
    for (const json& entry : *list) {
        if (!entry.is_object())
            continue;
        std::string host = trim_text(json_text(entry, "host"));
        std::optional<std::int64_t> port =
            entry.contains("port") ? json_to_int(entry["port"]) : std::optional<std::int64_t>(0);
        if (!port || *port < 1 || *port > 65535 || !is_direct_address(host))
            continue;
        DirectEndpoint endpoint{host, static_cast<int>(*port)};
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) != endpoints.end())
            continue;
        endpoints.push_back(std::move(endpoint));
        if (endpoints.size() >= DIRECT_MAX_ENDPOINTS)
            break;
    }
    return endpoints;
}

DirectOffer read_direct_offer(const json& offer, const std::string& accepted_peer_id) {
    const json* direct = nullptr;
    if (offer.is_object()) {
        auto it = offer.find("direct_transfer");
        if (it != offer.end() && it->is_object())
            direct = &*it;
    }
    if (direct == nullptr)
        throw DirectError("No direct transfer details were provided.");
    DirectOffer result;
    result.token = json_text(*direct, "token");
    result.sender_id = json_text(*direct, "sender_id");
    if (result.sender_id.empty())
        result.sender_id = accepted_peer_id;
    result.endpoints = _direct_endpoints_from_offer(*direct);
    if (result.token.empty() || result.sender_id.empty() || result.sender_id != accepted_peer_id ||
        result.endpoints.empty()) {
        throw DirectError("No usable direct transfer endpoints were provided.");
    }
    return result;
}

// ---- Handshake and frames ----

std::string _direct_auth(const Bytes& file_key, const std::string& session_id,
                         const std::string& file_id, const std::string& token,
                         const std::string& sender_id, const std::string& receiver_id) {
    json message = {{"file_id", file_id},         {"protocol", DIRECT_PROTOCOL},
                    {"receiver_id", receiver_id}, {"sender_id", sender_id},
                    {"session_id", session_id},   {"token", token}};
    return b64e(hmac_sha256(file_key, to_bytes(canonical_json(message))));
}

void _send_json_line(Socket& connection, const json& object) {
    std::string line = canonical_json(object);
    if (line.size() > DIRECT_MAX_HANDSHAKE_BYTES) {
        throw DirectError("Direct handshake message is too large.");
    }
    line.push_back('\n');
    send_all(connection, reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
}

json _recv_json_line(Socket& connection, std::size_t limit) {
    // One deadline for the whole line, not one per byte: with a time-out per receive, a host
    // that sends a byte now and then could hold the other side for hours.
    const Clock::time_point deadline = deadline_after(connection.timeout());
    std::string line;
    for (;;) {
        std::uint8_t byte = 0;
        if (recv_some(connection, &byte, 1, deadline) == 0) {
            throw DirectError("Direct connection closed during handshake.");
        }
        if (byte == '\n')
            break;
        line.push_back(static_cast<char>(byte));
        if (line.size() > limit)
            throw DirectError("Direct handshake message is too large.");
    }
    json value;
    try {
        value = json::parse(require_utf8(line));
    } catch (const std::exception&) {
        throw DirectError("Direct handshake was not valid JSON.");
    }
    if (!value.is_object())
        throw DirectError("Direct handshake was not a JSON object.");
    return value;
}

void _send_frame(Socket& connection, const Bytes& payload) {
    std::uint8_t header[DIRECT_FRAME_HEADER_BYTES];
    put_frame_length(header, payload.size());
    send_all(connection, header, sizeof header);
    send_all(connection, payload.data(), payload.size());
}

Bytes _recv_frame(Socket& connection, std::int64_t limit) {
    Bytes frame;
    frame.resize(recv_frame_into(connection, limit, frame));
    return frame;
}

Bytes _recv_exact(Socket& connection, std::size_t size) {
    Bytes data(size);
    recv_exact_into(connection, data.data(), size);
    return data;
}

// ---- Transfers ----

void _verify_direct_handshake(Socket& connection, const DirectTransfer& transfer,
                              const std::string& token) {
    json request = _recv_json_line(connection, DIRECT_MAX_HANDSHAKE_BYTES);
    std::string expected = _direct_auth(transfer.file_key, transfer.session_id, transfer.file_id,
                                        token, transfer.own_client_id, transfer.peer_id);
    bool authentic = text_member_is(request, "protocol", DIRECT_PROTOCOL) &&
                     text_member_is(request, "session_id", transfer.session_id) &&
                     text_member_is(request, "file_id", transfer.file_id) &&
                     text_member_is(request, "token", token) &&
                     text_member_is(request, "sender_id", transfer.own_client_id) &&
                     text_member_is(request, "receiver_id", transfer.peer_id) &&
                     auth_member_is(request, expected);
    if (!authentic)
        throw DirectError("direct handshake authentication failed");
}

std::string _send_file_direct(const fs::path& path, const DirectTransfer& transfer,
                              DirectListener& listener, const DirectHooks& hooks) {
    if (!listener.socket.is_open()) {
        throw DirectError("Direct transfer listener is not available.");
    }
    const MonotonicTime started = monotonic_now();
    const MonotonicTime deadline =
        started + std::chrono::duration_cast<MonotonicTime::duration>(
                      std::chrono::duration<double>(hooks.timeouts.accept_seconds));
    emit(hooks, "transfer",
         transfer_event(send_ref(transfer), TransferStep::direct_wait,
                        "Waiting for direct connection for " + transfer.filename + ".",
                        TransferMetrics{}, 0));
    Socket connection = await_authenticated_connection(listener, transfer, hooks, deadline);
    // One connection carries the transfer: a receiver trying its other endpoints after a broken
    // stream is refused at once instead of waiting in the backlog for an answer.
    _close_direct_listener(&listener);
    return stream_file(connection, path, transfer, hooks, started);
}

std::string _download_direct_offer(const json& offer, const fs::path& partial_path,
                                   const DirectTransfer& transfer, const DirectHooks& hooks) {
    const DirectOffer direct = read_direct_offer(offer, transfer.peer_id);
    std::vector<std::string> failures;
    for (const DirectEndpoint& endpoint : direct.endpoints) {
        check_cancelled(hooks);
        try {
            return receive_from(endpoint, direct, partial_path, transfer, hooks);
        } catch (const TransferCancelled&) {
            throw;
        } catch (const std::exception& error) {
            failures.push_back(endpoint.host + ":" + std::to_string(endpoint.port) + " (" +
                               error.what() + ")");
        }
    }
    throw DirectError("Could not connect directly to peer: " + failure_detail(failures));
}

std::string _receive_direct_stream(Socket& connection, const fs::path& partial_path,
                                   const DirectTransfer& transfer, const DirectHooks& hooks) {
    truncate_partial_file(partial_path);
    AppendFile file(partial_path);
    const MonotonicTime started = monotonic_now();
    const TransferRef ref = receive_ref(transfer);
    const std::int64_t total = transfer.total_chunks;
    // The offer was checked before the direct path starts; the cap keeps a frame within the
    // protocol's largest chunk whatever the caller passed.
    const std::int64_t limit =
        std::clamp<std::int64_t>(transfer.chunk_size, 0, MAX_CHUNK_SIZE) + DIRECT_FRAME_SLACK_BYTES;
    // This thread only receives, so that the connection is read without a pause for the disk or
    // the hash (a pause stalls the sender too: the socket's buffers hold far less than a chunk).
    // Helpers decrypt each frame where it lies, then hash and write the plaintext side by side
    // (both only read it), in order; a buffer is received into again once its chunk is both
    // hashed and written. So a chunk is stored as soon as it and the ones before it have
    // arrived, whatever comes after it.
    // A chunk is stored once its buffer has passed on; no buffer is ever at that stage.
    enum Stage { received = 1, decrypted, hashed, stored };
    StreamStages stages;
    Sha256 digest;
    std::int64_t written = 0;  // the writer's alone until every helper has ended
    // Declared after everything the helpers use, so that on every way out they end first.
    StageThreads helpers(stages);
    for (std::int64_t lane = 0; lane < STREAM_CIPHER_THREADS; ++lane) {
        helpers.start([&, lane](std::int64_t& index) {
            for (index = lane; index < total; index += STREAM_CIPHER_THREADS) {
                if (!stages.wait_for(index, received))
                    return;
                StreamStages::Buffer& frame = stages.buffer(index);
                try {
                    frame.length = decrypt_chunk_in_place(transfer.file_key, transfer.session_id,
                                                          transfer.file_id, index, total,
                                                          frame.bytes.data(), frame.frame);
                } catch (const CryptoError&) {
                    throw DirectError("Could not decrypt chunk " + std::to_string(index + 1) + ".");
                }
                stages.advance(index, decrypted);
            }
        });
    }
    helpers.start([&](std::int64_t& index) {
        for (; index < total; ++index) {
            if (!stages.wait_for(index, decrypted))
                return;
            const StreamStages::Buffer& chunk = stages.buffer(index);
            digest.update(chunk.bytes.data() + GCM_NONCE_BYTES, chunk.length);
            stages.advance(index, hashed);
        }
    });
    helpers.start([&](std::int64_t& index) {
        for (; index < total; ++index) {
            if (!stages.wait_for(index, decrypted))
                return;
            const StreamStages::Buffer& chunk = stages.buffer(index);
            const auto length = static_cast<std::int64_t>(chunk.length);
            if (written + length > transfer.size) {
                throw DirectError("Received more data for " + transfer.filename +
                                  " than was offered.");
            }
            file.write(chunk.bytes.data() + GCM_NONCE_BYTES, chunk.length);
            written += length;
            if (!stages.wait_for(index, hashed))
                return;
            stages.release(index);
            emit_progress(hooks, ref, transfer, written, started);
        }
    });
    const std::function<void()> check = [&] { check_cancelled(hooks); };
    for (std::int64_t index = 0; index < total; ++index) {
        check_cancelled(hooks);
        if (!stages.wait_for(index, 0, check))
            break;
        StreamStages::Buffer& frame = stages.buffer(index);
        try {
            frame.frame = recv_frame_into(connection, limit, frame.bytes);
        } catch (const TransferCancelled&) {
            throw;
        } catch (...) {
            stages.fail(index, std::current_exception());
            break;
        }
        stages.advance(index, received);
    }
    stages.wait_settled(total, stored, check);
    helpers.finish();
    stages.rethrow_failure();
    file.close();
    if (written != transfer.size)
        throw DirectError("Received less data for " + transfer.filename + " than was offered.");
    return digest.finish_hex();
}

}  // namespace maelstrand::direct
