// The direct LAN path over real loopback sockets: local addresses and offered endpoints, the
// request check of the sender, line and frame limits, and whole streams between a sender and a
// receiver running side by side.
#include <gtest/gtest.h>
#include <atomic>
#include <fstream>
#include <future>
#include "tests/support/errors.h"

#include "core/crypto.h"
#include "session/direct_transfer.h"
#include "session/session.h"
#include "tests/support/events.h"
#include "tests/support/process.h"

namespace maelstrand::direct {
namespace {

using maelstrand::test::error_text;

namespace fs = std::filesystem;
using std::chrono::seconds;

// The SHA-256 of zero bytes, expected as the sender's result once it has streamed a file with no
// content.
constexpr const char* EMPTY_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Both ends of one loopback connection.
std::pair<Socket, Socket> socket_pair(double timeout_seconds = 5.0) {
    // One thread can play both ends because the kernel completes a loopback connection while it is
    // still queued on the listening socket, so connecting returns before anything is accepted. The
    // listener goes away on return, while the two connected sockets live on independently.
    auto listener = _create_direct_listener({DIRECT_LOOPBACK_HOST}, nullptr, timeout_seconds);
    Socket client = connect_direct(listener->endpoints.front(), timeout_seconds, timeout_seconds);
    // Accepting yields no socket when the wait runs out, which is turned into an exception here so
    // that a test stops at the set-up instead of using an empty optional.
    std::optional<Socket> server = accept_direct(listener->socket, timeout_seconds);
    if (!server)
        throw std::runtime_error("the loopback connection was not accepted");
    return {std::move(client), std::move(*server)};
}

// Writes bytes the protocol's own writers would refuse; false when the peer has gone.
bool send_raw(Socket& socket, const std::string& bytes) {
    // Some tests write to a peer that may already have hung up, and that failure reaches the
    // caller as a return value rather than as an exception that would end the test.
    try {
        socket.send_all(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Everything that arrives until the peer closes (or resets) the connection.
std::string read_until_closed(Socket& socket) {
    // Ten seconds is far longer than the time-outs the senders under test are given, so running
    // into it means that the peer kept the connection open. The "(still open)" mark then makes a
    // comparison with the expected bytes fail visibly.
    socket.set_timeout(10.0);
    std::string data;
    for (;;) {
        std::uint8_t buffer[4096];
        std::size_t got = 0;
        try {
            got = socket.receive_some(buffer, sizeof buffer);
        } catch (const DirectTimeout&) {
            return data + "(still open)";
        } catch (const std::system_error&) {
            return data;
        }
        // Zero bytes from a stream socket is an orderly close. A reset arrives as a system error
        // instead and counts as closed too, because TCP may reset a connection that is closed
        // while received bytes are still unread.
        if (got == 0)
            return data;
        data.append(reinterpret_cast<const char*>(buffer), got);
    }
}

std::string bytes_text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A free loopback port: bound once, then closed again.
int closed_port() {
    // The port number is copied out before the listener is destroyed at the end of the function,
    // so by the time the caller has the number nothing of this test listens there and a connection
    // is refused.
    auto listener = _create_direct_listener({DIRECT_LOOPBACK_HOST}, nullptr);
    return listener->endpoints.front().port;
}

// Describes a transfer as the sending side sees it. The file id and key are new on each call, so a
// request or frame made for one transfer does not fit another; both sides of a test must therefore
// start from the same object.
DirectTransfer sender_side(std::int64_t size, std::int64_t chunk_size = 1048576) {
    DirectTransfer transfer;
    transfer.session_id = "2345672345";
    transfer.file_id = new_file_id();
    transfer.filename = "report.bin";
    transfer.size = size;
    transfer.chunk_size = chunk_size;
    // Rounds up, with at least one chunk so that an empty file still has a frame to send. With
    // 1048576-byte chunks, size 0 gives 1 and 3 * 1048576 + 17 gives 4; with 1024-byte chunks,
    // 2048 gives exactly 2.
    transfer.total_chunks = std::max<std::int64_t>(1, (size + chunk_size - 1) / chunk_size);
    transfer.file_key = random_bytes(32);
    transfer.own_client_id = "SENDERAA";
    transfer.peer_id = "RECEIVBB";
    return transfer;
}

// Works on its own copy and exchanges only the two client ids, so the key, file id and chunk count
// stay shared with the sender's description, as decryption on the far side requires.
DirectTransfer receiver_side(DirectTransfer transfer) {
    std::swap(transfer.own_client_id, transfer.peer_id);
    return transfer;
}

// Builds the request a genuine receiver would send, from the sender's point of view: the sender's
// peer is the receiver. The auth value covers the session, file, token and both ids under the file
// key, so changing one of those fields afterwards leaves it out of step with the rest.
json good_request(const DirectTransfer& sender, const std::string& token) {
    return {{"auth", _direct_auth(sender.file_key, sender.session_id, sender.file_id, token,
                                  sender.own_client_id, sender.peer_id)},
            {"file_id", sender.file_id},
            {"protocol", DIRECT_PROTOCOL},
            {"receiver_id", sender.peer_id},
            {"sender_id", sender.own_client_id},
            {"session_id", sender.session_id},
            {"token", token}};
}

// Replaces an existing file. The bytes follow a pattern that does not simply repeat every 256
// positions: position 0 holds 0 and position 256 holds 36, so shifted or exchanged pieces show up
// in a comparison.
fs::path write_file(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i)
        out.put(static_cast<char>((i * 131 + i / 7) & 0xFF));
    return path;
}

// Binary mode keeps the bytes as they are on every platform. A file that cannot be opened reads as
// an empty string.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string file_sha256(const fs::path& path) {
    return hex_lower(sha256(to_bytes(file_bytes(path))));
}

// Waits for the n-th (1-based) event of `type`; returns its text.
std::string nth_text(test::EventLog& events, const std::string& type, int n) {
    // The counter lives inside the predicate and starts at zero for each call, so n counts from
    // the beginning of the log and not from the previous call. Callers that follow successive
    // events pass 1, 2, 3 and so on. After ten seconds without a match the text is "(none)".
    auto found = events.wait_for(
        [&, seen = 0](const test::RecordedEvent& e) mutable {
            return e.type == type && ++seen == n;
        },
        seconds(10));
    return found ? found->text() : "(none)";
}

// One side of a transfer running on a thread of its own, with a cancellation flag that the
// destructor raises so that no test leaves a sender waiting behind it.
struct Side {
    // Atomic because the test's thread sets it while the transfer's thread reads it through the
    // hook.
    std::atomic<bool> cancelled{false};
    test::EventLog events;
    // Its callbacks point back into this object, so a Side has to stay where it was constructed
    // while a transfer is using them.
    DirectHooks hooks;
    // Stays invalid until send() is called. A Side used for receiving keeps it that way, since the
    // tests run the download on their own thread and need only the hooks and events.
    std::future<std::string> result;

    explicit Side(DirectTimeouts timeouts = {}) {
        hooks.raise_if_cancelled = [this] {
            if (cancelled)
                throw TransferCancelled();
        };
        hooks.emit = events.sink();
        hooks.timeouts = timeouts;
    }
    ~Side() {
        // The flag must be raised before the wait, or a sender still waiting for a connection
        // would hold the destructor until its own deadline. The wait itself keeps the hooks and
        // the event log alive until the thread has finished with them.
        cancelled = true;
        // A future that was never started, or whose result outcome() has already taken, is
        // invalid, and waiting on it would be undefined behaviour.
        if (result.valid())
            result.wait();
    }
    // The path and the transfer are copied into the task, but the listener is only referred to. It
    // has to be declared before the Side, so that the Side is destroyed first and its thread has
    // ended while the listener still exists.
    void send(const fs::path& path, const DirectTransfer& transfer, DirectListener& listener) {
        // The explicit async policy forces a separate thread. A deferred task would not start
        // until its result was asked for, and the receiver on the test's thread would find nobody
        // serving the listener.
        result = std::async(std::launch::async, [this, path, transfer, &listener] {
            return _send_file_direct(path, transfer, listener, hooks);
        });
    }
    // Folds each way a transfer can end into one string: the returned hash, the message of an
    // error, or a mark in parentheses. It can be called once per send(), because taking the result
    // leaves the future invalid.
    std::string outcome() {
        // A sender that hangs is reported after twenty seconds instead of blocking the test here.
        if (result.wait_for(seconds(20)) != std::future_status::ready)
            return "(still running)";
        try {
            return result.get();
        } catch (const TransferCancelled&) {
            return "(cancelled)";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
};

// Gives the tests a listener by value that is bound to loopback alone. A short poll interval lets
// a waiting sender notice cancellation or a peer's report quickly.
DirectListener loopback_listener(double accept_poll_seconds = DIRECT_ACCEPT_POLL_SECONDS) {
    auto listener = _create_direct_listener({DIRECT_LOOPBACK_HOST}, nullptr, accept_poll_seconds);
    if (!listener)
        throw std::runtime_error("no listener");
    return std::move(*listener);
}

// ---- Local addresses ----

TEST(DirectHosts, KeepsReachableLocalAddressesWithLoopbackLast) {
    struct Case {
        std::vector<std::string> candidates;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{}, {"127.0.0.1"}},
        {{"192.168.1.20", "10.0.0.3",    "10.0.0.20", "192.168.1.20", "8.8.8.8",
          "100.64.0.1",   "224.0.0.251", "0.0.0.0",   "127.0.1.1",    "169.254.3.4",
          "172.16.0.9",   "172.32.0.1",  "127.0.0.1", "::1",          "fe80::1",
          "010.0.0.1",    "10.0.0.256",  "10.0.0",    "host.lan",     ""},
         {"10.0.0.20", "10.0.0.3", "169.254.3.4", "172.16.0.9", "192.168.1.20", "127.0.0.1",
          "127.0.1.1"}},
    };
    for (const Case& c : cases) {
        // The candidates come from a callable, which lets the filter be tested with fixed
        // addresses. Without an argument, as further down, it looks up those of the computer
        // itself.
        EXPECT_EQ(_local_direct_hosts([&] { return c.candidates; }), c.expected);
    }
    // The computer's own addresses pass the same rules and always include loopback.
    std::vector<std::string> own = _local_direct_hosts();
    EXPECT_NE(std::find(own.begin(), own.end(), "127.0.0.1"), own.end());
    for (const std::string& host : own)
        EXPECT_TRUE(is_direct_address(host)) << host;
}

TEST(DirectHosts, OffersLoopbackEvenWhenMoreThanEightAddressesQualify) {
    // Ten LAN addresses plus the added loopback make eleven hosts, three more than an offer holds.
    // Simply cutting the list after eight would lose loopback, because it is sorted last.
    std::vector<std::string> lan;
    for (int i = 10; i < 20; ++i)
        lan.push_back("10.0.0." + std::to_string(i));
    std::vector<std::string> hosts = _local_direct_hosts([&] { return lan; });
    ASSERT_EQ(hosts.size(), 11u);
    EXPECT_EQ(hosts.back(), "127.0.0.1");

    std::vector<std::string> expected(lan.begin(), lan.begin() + 7);
    expected.push_back("127.0.0.1");
    EXPECT_EQ(offered_direct_hosts(hosts), expected);
    std::vector<std::string> eight(hosts.end() - 8, hosts.end());
    EXPECT_EQ(offered_direct_hosts(eight), eight);

    // The listener takes the full list and applies the same limit itself. These LAN addresses need
    // not belong to the computer running the test, and each is still offered, with one port shared
    // by the whole list.
    auto listener = _create_direct_listener(hosts, nullptr);
    ASSERT_TRUE(listener);
    ASSERT_EQ(listener->endpoints.size(), 8u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(listener->endpoints[i].host, expected[i]);
        EXPECT_EQ(listener->endpoints[i].port, listener->endpoints[0].port);
    }
    // Base64 turns 24 random bytes into 32 characters without padding.
    EXPECT_EQ(listener->token.size(), 32u);
    json block = direct_transfer_block(*listener, "SENDERAA", 1000.75);
    EXPECT_EQ(block["protocol"], DIRECT_PROTOCOL);
    EXPECT_EQ(block["sender_id"], "SENDERAA");
    EXPECT_EQ(block["token"], listener->token);
    // The expiry is a whole number 45 seconds after the given time, with the fraction dropped:
    // 1000.75 leads to 1045.
    EXPECT_EQ(block["expires_at"], 1045);
    EXPECT_EQ(block["endpoints"].back(),
              (json{{"host", "127.0.0.1"}, {"port", listener->endpoints[0].port}}));

    // The loopback endpoint it offers is the one that reaches it on this computer.
    Socket client = connect_direct(listener->endpoints.back(), 2.5, 5.0);
    EXPECT_TRUE(accept_direct(listener->socket, 5.0).has_value());
    // Closing must be harmless when repeated and when there is no listener at all, so that
    // clean-up code can call it without keeping track.
    _close_direct_listener(&*listener);
    _close_direct_listener(&*listener);
    _close_direct_listener(nullptr);
    // The endpoints can still be read after the close. Only the socket is gone, so the same
    // address now refuses the connection.
    EXPECT_NE(error_text([&] {
                  connect_direct(listener->endpoints.back(), 2.5, 5.0);
              }).find("Connection refused"),
              std::string::npos);
}

// ---- Offers ----

TEST(DirectOffer, KeepsOnlyReachableDistinctEndpointsInOrder) {
    json direct = {{"protocol", DIRECT_PROTOCOL},
                   {"endpoints", json::array({
                                     {{"host", "10.0.0.1"}, {"port", 5000}},
                                     {{"host", " 10.0.0.2 "}, {"port", "5001"}},
                                     {{"host", "10.0.0.3"}, {"port", 5002.9}},
                                     {{"host", "8.8.8.8"}, {"port", 5000}},
                                     {{"host", "100.64.0.1"}, {"port", 5000}},
                                     {{"host", "::1"}, {"port", 5000}},
                                     {{"host", "fe80::1"}, {"port", 5000}},
                                     {{"host", "10.0.0.4"}, {"port", 0}},
                                     {{"host", "10.0.0.4"}, {"port", 65536}},
                                     {{"host", "10.0.0.4"}},
                                     {{"host", "10.0.0.4"}, {"port", "80x"}},
                                     {{"host", "010.0.0.4"}, {"port", 5000}},
                                     {{"host", "224.0.0.1"}, {"port", 5000}},
                                     {{"host", "0.0.0.0"}, {"port", 5000}},
                                     {{"port", 5000}},
                                     {{"host", "10.0.0.1"}, {"port", 5000}},
                                     "10.0.0.5:5000",
                                     {{"host", "10.0.0.1"}, {"port", 5003}},
                                     {{"host", "127.0.0.1"}, {"port", 65535}},
                                 })}};
    const std::vector<DirectEndpoint> expected = {{"10.0.0.1", 5000},
                                                  {"10.0.0.2", 5001},
                                                  {"10.0.0.3", 5002},
                                                  {"10.0.0.1", 5003},
                                                  {"127.0.0.1", 65535}};
    EXPECT_EQ(_direct_endpoints_from_offer(direct), expected);

    // Nine usable endpoints check the limit on the receiving side: the first eight are kept and
    // the ninth is dropped, whatever number a peer sends.
    json nine = json::array();
    for (int i = 1; i <= 9; ++i)
        nine.push_back({{"host", "192.168.0." + std::to_string(i)}, {"port", 7000}});
    std::vector<DirectEndpoint> first_eight = _direct_endpoints_from_offer({{"endpoints", nine}});
    ASSERT_EQ(first_eight.size(), 8u);
    EXPECT_EQ(first_eight.back().host, "192.168.0.8");

    // An object in place of the endpoint array, or plain text in place of the whole block, gives
    // an empty list rather than an exception.
    EXPECT_TRUE(_direct_endpoints_from_offer({{"endpoints", {{"host", "10.0.0.1"}}}}).empty());
    EXPECT_TRUE(_direct_endpoints_from_offer("10.0.0.1").empty());
}

// Separates two outcomes that callers see as different messages: an offer with no direct block,
// and a block that is there but cannot be used with this peer.
TEST(DirectOffer, UsesTheDirectBlockOnlyFromTheAcceptedPeer) {
    const json endpoints = json::array({{{"host", "127.0.0.1"}, {"port", 4000}}});
    const json good = {{"protocol", DIRECT_PROTOCOL},
                       {"sender_id", "PEERAAAA"},
                       {"token", "tok"},
                       {"endpoints", endpoints}};
    const std::string none = "No direct transfer details were provided.";
    const std::string unusable = "No usable direct transfer endpoints were provided.";
    // Makes an offer that differs from the good one in a single key. A null value removes the key
    // instead of storing null, which is how the cases without a sender id are made.
    auto with = [&](const char* key, json value) {
        json direct = good;
        if (value.is_null()) {
            direct.erase(key);
        } else {
            direct[key] = std::move(value);
        }
        return json{{"direct_transfer", direct}};
    };
    struct Case {
        json offer;
        std::string peer;
        std::string expected;  // "" when usable
    };
    // A missing sender id is filled in from the accepted peer, so it fails only when that peer is
    // empty too. The unfamiliar protocol name is still read here, because telling protocols apart
    // is left to _offer_has_direct_transfer, checked below.
    const Case cases[] = {
        {json{{"file_id", "x"}}, "PEERAAAA", none},
        {json{{"direct_transfer", "127.0.0.1:4000"}}, "PEERAAAA", none},
        {with("sender_id", "SOMEONEX"), "PEERAAAA", unusable},
        {with("sender_id", nullptr), "PEERAAAA", ""},
        {with("sender_id", nullptr), "", unusable},
        {with("token", ""), "PEERAAAA", unusable},
        {with("endpoints", json::array({{{"host", "8.8.8.8"}, {"port", 4000}}})), "PEERAAAA",
         unusable},
        {with("protocol", "other"), "PEERAAAA", ""},
    };
    for (const Case& c : cases) {
        std::string got = error_text([&] {
            // The expectations inside the callback are reached only when reading succeeds; for a
            // refused offer the exception leaves before them and only its text is compared.
            DirectOffer offer = read_direct_offer(c.offer, c.peer);
            EXPECT_EQ(offer.sender_id, "PEERAAAA");
            EXPECT_EQ(offer.token, "tok");
            EXPECT_EQ(offer.endpoints, (std::vector<DirectEndpoint>{{"127.0.0.1", 4000}}));
        });
        EXPECT_EQ(got, c.expected.empty() ? "(no error)" : c.expected) << c.offer.dump();
    }

    // The quick test for a direct offer needs an object with exactly the supported protocol name.
    // A later version, an array holding a good block and the bare protocol name each count as no
    // direct offer.
    EXPECT_TRUE(_offer_has_direct_transfer({{"direct_transfer", good}}));
    EXPECT_FALSE(_offer_has_direct_transfer(with("protocol", "maelstrand-direct-file-v2")));
    EXPECT_FALSE(_offer_has_direct_transfer({{"direct_transfer", json::array({good})}}));
    EXPECT_FALSE(_offer_has_direct_transfer({{"direct_transfer", DIRECT_PROTOCOL}}));
    EXPECT_FALSE(_offer_has_direct_transfer({{"file_id", "x"}}));
}

// ---- Lines and frames ----

std::string padded_line(std::size_t length) {
    // The length counts the whole object without a line feed. The empty frame takes 8 characters,
    // so 8192 leaves 8184 for the filler. Lengths below 8 are not allowed, as the unsigned
    // subtraction would wrap around.
    const std::string frame = R"({"p":""})";
    return R"({"p":")" + std::string(length - frame.size(), 'x') + R"("})";
}

// The limit applies to the text before the line feed: 8192 bytes pass and 8193 do not. Invalid
// UTF-8 and text that is not JSON share one error, while valid JSON of another kind has its own.
TEST(DirectLines, ReadOneObjectPerLineWithinTheLimit) {
    struct Case {
        std::string bytes;
        bool close_after;
        std::string expected;  // "" when the line is read
    };
    const Case cases[] = {
        {padded_line(8192) + "\ntail", false, ""},
        {padded_line(8193) + "\n", false, "Direct handshake message is too large."},
        {R"({"a":1})", true, "Direct connection closed during handshake."},
        {"", true, "Direct connection closed during handshake."},
        {"\xff\xfe\n", false, "Direct handshake was not valid JSON."},
        {"nope\n", false, "Direct handshake was not valid JSON."},
        {"[1,2]\n", false, "Direct handshake was not a JSON object."},
        {" {\"b\": [1, 2], \"a\": \"\\u00e9\"} \n", false, ""},
    };
    for (const Case& c : cases) {
        // Each case gets a new connection, because a refused line can leave unread bytes behind
        // that would be taken for the start of the next case.
        auto [writer, reader] = socket_pair();
        ASSERT_TRUE(send_raw(writer, c.bytes));
        if (c.close_after)
            writer.close();
        json line;
        // The structured binding is captured through a named reference, since not every compiler
        // accepts its implicit capture in a lambda.
        std::string got = error_text([&, &reader = reader] { line = _recv_json_line(reader); });
        EXPECT_EQ(got, c.expected.empty() ? "(no error)" : c.expected) << c.bytes.substr(0, 40);
        if (c.expected.empty()) {
            EXPECT_TRUE(line.is_object());
        }
    }

    // Nothing behind the line feed is consumed: the frames that follow stay in the socket.
    auto [writer, reader] = socket_pair();
    // Parsing and sending the padded object gives exactly 8192 bytes again only if the writer adds
    // no spaces, so this also pins the compact form. One byte more and the writer refuses it, as
    // the reader would.
    _send_json_line(writer, json::parse(padded_line(8192)));
    ASSERT_TRUE(send_raw(writer, "tail"));
    EXPECT_EQ(_recv_json_line(reader)["p"].get<std::string>().size(), 8192u - 8u);
    EXPECT_EQ(bytes_text(_recv_exact(reader, 4)), "tail");
    EXPECT_EQ(
        error_text([&writer = writer] { _send_json_line(writer, json::parse(padded_line(8193))); }),
        "Direct handshake message is too large.");
}

TEST(DirectFrames, RefuseEmptyAndOversizedFramesAndEarlyEnds) {
    // The limit that a receiver passes for a frame is the chunk size plus an allowance for what
    // encryption adds.
    const std::int64_t chunk_size = 1000;
    const std::int64_t limit = chunk_size + DIRECT_FRAME_SLACK_BYTES;
    // Fills the eight bytes from the last to the first, lowest byte first, which gives big-endian
    // order: for 10 only the final byte is set, to 10.
    auto header = [](std::uint64_t length) {
        std::string bytes(8, '\0');
        for (int i = 7; i >= 0; --i, length >>= 8)
            bytes[static_cast<std::size_t>(i)] = char(length & 0xFF);
        return bytes;
    };
    struct Case {
        std::string bytes;
        std::string expected;  // "" when the frame is read
    };
    // The frame one byte over the limit consists of a header alone. It must be refused from the
    // announced length, before any payload is awaited; otherwise the error would be the one for an
    // early end. The last two cases break off inside the header and inside the payload.
    const Case cases[] = {
        {header(static_cast<std::uint64_t>(limit)) +
             std::string(static_cast<std::size_t>(limit), 'f'),
         ""},
        {header(static_cast<std::uint64_t>(limit) + 1), "Direct file chunk had an invalid size."},
        {header(0), "Direct file chunk had an invalid size."},
        {header(10).substr(0, 5), "Direct connection closed during file transfer."},
        {header(10) + "12345", "Direct connection closed during file transfer."},
    };
    for (const Case& c : cases) {
        auto [writer, reader] = socket_pair();
        // Writing and reading happen on one thread, so the bytes of a case must fit into the
        // socket buffers. Closing the writer afterwards turns what is missing into an early end
        // instead of a wait.
        ASSERT_TRUE(send_raw(writer, c.bytes));
        writer.close();
        Bytes frame;
        EXPECT_EQ(error_text([&, &reader = reader] { frame = _recv_frame(reader, limit); }),
                  c.expected.empty() ? "(no error)" : c.expected);
        if (c.expected.empty()) {
            EXPECT_EQ(frame.size(), static_cast<std::size_t>(limit));
        }
    }

    // The length travels big-endian in eight bytes, then the payload as it is.
    auto [writer, reader] = socket_pair();
    // A length of 258 is 0x0102, so the last two header bytes differ and a reversed order would be
    // noticed.
    _send_frame(writer, to_bytes(std::string(258, 'z')));
    // The explicit length of 8 is needed because the literal begins with zero bytes, where a plain
    // C string would end.
    EXPECT_EQ(bytes_text(_recv_exact(reader, 8)), std::string("\0\0\0\0\0\0\x01\x02", 8));
    EXPECT_EQ(bytes_text(_recv_exact(reader, 258)), std::string(258, 'z'));

    // A peer that goes quiet fails the receive after the connection's time-out.
    reader.set_timeout(0.2);
    // The writer is still open at this point, so the receive meets silence and not the end of the
    // stream.
    EXPECT_THROW(_recv_frame(reader, limit), DirectTimeout);
}

// ---- The sender's side ----

TEST(DirectSender, IgnoresUnauthenticatedConnectionsAndKeepsListening) {
    test::TempDir dir;
    const DirectTransfer transfer = sender_side(0);
    const fs::path file = write_file(dir / "empty.bin", 0);
    DirectListener listener = loopback_listener(0.1);
    // The token and endpoint are copied before the sender's thread starts using the listener, so
    // the test does not read them from an object that is in use elsewhere.
    const std::string token = listener.token;
    const DirectEndpoint endpoint = listener.endpoints.front();
    // The sixty seconds for accepting cover the eleven refused connections and the good one that
    // follows, all served by this single call.
    Side sender({.accept_seconds = 60, .accept_poll_seconds = 0.1, .idle_seconds = 0.5});
    sender.send(file, transfer, listener);

    const std::string refused = "direct handshake authentication failed";
    // Alters one field after the auth value was computed. Passing null for auth keeps the key in
    // the request with a JSON null as its value.
    auto changed = [&](const char* key, json value) {
        json request = good_request(transfer, token);
        request[key] = std::move(value);
        return canonical_json(request) + "\n";
    };
    // This request carries an auth value that agrees with its own exchanged ids, so it can only be
    // refused for naming the wrong side as sender. The other-key variant is the reverse: its
    // visible fields are all right and only the auth value is wrong.
    DirectTransfer swapped = transfer;
    std::swap(swapped.own_client_id, swapped.peer_id);
    DirectTransfer other_key = transfer;
    other_key.file_key = random_bytes(32);
    struct Case {
        std::string name;
        std::string bytes;  // what the connecting side sends before it goes quiet
        bool close_after;
        std::string logged;
    };
    const Case cases[] = {
        {"wrong auth", canonical_json(good_request(other_key, token)) + "\n", false, refused},
        {"wrong token", changed("token", b64e(random_bytes(24))), false, refused},
        {"wrong session", changed("session_id", "7777777777"), false, refused},
        {"wrong file", changed("file_id", new_file_id()), false, refused},
        {"wrong protocol", changed("protocol", "maelstrand-direct-file-v0"), false, refused},
        {"swapped ids", canonical_json(good_request(swapped, token)) + "\n", false, refused},
        // The session id as a number has the right digits but is no text.
        {"non-text value", changed("session_id", 2345672345), false, refused},
        {"missing auth", changed("auth", nullptr), false, refused},
        {"silent", "", false, "timed out"},
        {"cut line", R"({"auth":"x")", true, "Direct connection closed during handshake."},
        {"too long", padded_line(8193) + "\n", false, "Direct handshake message is too large."},
    };
    int ignored = 0;
    for (const Case& c : cases) {
        Socket client = connect_direct(endpoint, 2.5, 5.0);
        // The result is ignored on purpose, as the sender may hang up before it has taken
        // everything; the checks below decide the case.
        send_raw(client, c.bytes);
        // Closes only the sending direction. The sender sees the line cut short, while the client
        // can still watch the sender close its end.
        if (c.close_after)
            client.shutdown_send();
        // A refused client receives no bytes at all, so it learns nothing about the reason. The
        // reason appears only in the sender's own log.
        EXPECT_EQ(read_until_closed(client), "") << c.name;
        EXPECT_EQ(nth_text(sender.events, "log", ++ignored),
                  "Ignored unauthenticated direct connection: " + c.logged)
            << c.name;
    }

    // A good request after all of them is still served: a zero-byte file is one 28-byte frame,
    // and nothing follows it.
    Socket client = connect_direct(endpoint, 2.5, 5.0);
    _send_json_line(client, good_request(transfer, token));
    json accepted = _recv_json_line(client);
    EXPECT_EQ(accepted, (json{{"chunks", 1},
                              {"file_id", transfer.file_id},
                              {"ok", true},
                              {"protocol", DIRECT_PROTOCOL}}));
    Bytes frame = _recv_frame(client, transfer.chunk_size + DIRECT_FRAME_SLACK_BYTES);
    // The 28 bytes are what encryption adds to a chunk, here around no content at all.
    EXPECT_EQ(frame.size(), 28u);
    EXPECT_TRUE(decrypt_chunk(transfer.file_key, transfer.session_id, transfer.file_id, 0, 1, frame)
                    .empty());
    EXPECT_EQ(read_until_closed(client), "");
    EXPECT_EQ(sender.outcome(), EMPTY_SHA256);

    auto transfers = sender.events.of_type("transfer");
    // Exactly two events: the refused connections are reported as log entries and do not count as
    // progress. An empty file also has to reach 100% although there are no bytes to divide by.
    ASSERT_EQ(transfers.size(), 2u) << sender.events.dump();
    EXPECT_EQ(transfers[0].text(), "Waiting for direct connection for report.bin.");
    EXPECT_EQ(transfers[0].payload["bytes_done"], 0);
    EXPECT_EQ(transfers[1].text(), "Direct streaming report.bin: 100%");
    EXPECT_EQ(transfers[1].payload["direction"], "send");
}

// Covers the three ways a sender stops waiting when nobody connects, each with its own result.
TEST(DirectSender, StopsWaitingOnPeerReportCancelOrDeadline) {
    test::TempDir dir;
    const fs::path file = write_file(dir / "data.bin", 100);
    struct Case {
        std::string name;
        double accept_seconds;
        std::function<void(Side&, std::atomic<bool>& peer_gave_up)> act;
        std::string expected;
    };
    // Sixty seconds is longer than outcome() waits, so the first two cases can pass only if the
    // report or the cancellation itself ended the wait. The third leaves everything alone and lets
    // 0.3 seconds run out.
    const Case cases[] = {
        {"peer report", 60, [](Side&, std::atomic<bool>& gave_up) { gave_up = true; },
         "Peer could not reach the direct transfer listener."},
        {"cancel", 60, [](Side& side, auto&) { side.cancelled = true; }, "(cancelled)"},
        {"deadline", 0.3, [](Side&, auto&) {}, "Peer did not connect directly before timeout."},
    };
    for (const Case& c : cases) {
        // Declared before the Side, so that the hook reading it on the sender's thread does not
        // outlive it.
        std::atomic<bool> gave_up = false;
        const DirectTransfer transfer = sender_side(100);
        DirectListener listener = loopback_listener(0.1);
        Side sender({.accept_seconds = c.accept_seconds, .accept_poll_seconds = 0.1});
        // The hook has to be in place before send(), since the new thread starts using the hooks
        // at once.
        sender.hooks.peer_gave_up = [&] { return gave_up.load(); };
        sender.send(file, transfer, listener);
        // The first transfer event announces the wait for a connection. Acting only after it makes
        // sure that the sender is stopped while waiting and not before it began.
        ASSERT_TRUE(sender.events.wait_for_type("transfer", seconds(10)));
        c.act(sender, gave_up);
        EXPECT_EQ(sender.outcome(), c.expected) << c.name;
    }

    // With a closed listener the call fails at once on the test's own thread, before any event
    // claims that the sender is waiting.
    DirectListener closed = loopback_listener();
    _close_direct_listener(&closed);
    Side sender;
    EXPECT_EQ(error_text([&] { _send_file_direct(file, sender_side(100), closed, sender.hooks); }),
              "Direct transfer listener is not available.");
    EXPECT_TRUE(sender.events.all().empty());
}

// ---- Both sides ----

TEST(DirectTransferStream, DeliversTheFileIntactThroughTheFirstEndpointThatAnswers) {
    // The two sizes give one empty chunk and four chunks, the last of them only 17 bytes long.
    for (std::size_t size : {std::size_t{0}, std::size_t{3 * 1048576 + 17}}) {
        test::TempDir dir;
        const fs::path file = write_file(dir / "source.bin", size);
        const fs::path partial = dir / "report.bin.part";
        write_file(partial, 50);  // left by an earlier attempt: emptied first
        const DirectTransfer transfer = sender_side(static_cast<std::int64_t>(size));
        DirectListener listener = loopback_listener();
        Side sender;
        sender.send(file, transfer, listener);

        // On one computer the loopback endpoint comes last and still succeeds when an earlier
        // one is refused.
        json block = direct_transfer_block(listener, transfer.own_client_id, 0);
        // A refused endpoint is placed first, so the download can succeed only by going on to the
        // next one.
        block["endpoints"].insert(block["endpoints"].begin(),
                                  json{{"host", "127.0.0.1"}, {"port", closed_port()}});
        Side receiver;
        // The receiver runs on the test's thread while the sender serves from its own. The call
        // returns the hash of what was received, which is compared with both the source file and
        // the sender's result.
        std::string received = _download_direct_offer({{"direct_transfer", block}}, partial,
                                                      receiver_side(transfer), receiver.hooks);

        EXPECT_EQ(received, file_sha256(file)) << size;
        EXPECT_EQ(sender.outcome(), received);
        EXPECT_EQ(file_bytes(partial), file_bytes(file));
        auto progress = receiver.events.of_type("transfer");
        // One progress event belongs to each chunk, so even the empty file reports once.
        ASSERT_EQ(progress.size(), static_cast<std::size_t>(transfer.total_chunks));
        EXPECT_EQ(progress.back().text(), "Direct streaming report.bin: 100%");
        EXPECT_EQ(progress.back().payload["direction"], "receive");
        EXPECT_EQ(progress.back().payload["bytes_done"], static_cast<std::int64_t>(size));
    }
}

// A sender whose stream holds more (or less) than its offer said: the receiver stops with an
// error naming the file instead of writing past the offer or calling a short file complete.
TEST(DirectTransferStream, WhatArrivesMustBeWhatWasOffered) {
    // Two full chunks and 5 bytes, so three chunks in total.
    const std::int64_t real = 2 * 1048576 + 5;
    // With 1048577 offered, the second full chunk already goes past the offer. With one byte more
    // than the real size, every chunk arrives and the shortage shows only at the end.
    for (std::int64_t offered : {std::int64_t{1048577}, real + 1}) {
        SCOPED_TRACE(offered);
        test::TempDir dir;
        const fs::path file = write_file(dir / "source.bin", static_cast<std::size_t>(real));
        const fs::path partial = dir / "report.bin.part";
        const DirectTransfer transfer = sender_side(real);
        DirectListener listener = loopback_listener();
        Side sender;
        sender.send(file, transfer, listener);
        DirectTransfer told = receiver_side(transfer);
        told.size = offered;  // the chunk count still matches: 3 chunks
        Side receiver;
        json block = direct_transfer_block(listener, transfer.own_client_id, 0);
        std::string failure = error_text([&] {
            _download_direct_offer({{"direct_transfer", block}}, partial, told, receiver.hooks);
        });
        // The reason is searched for within the message, because the download puts the endpoint
        // and its own introduction around it.
        EXPECT_NE(
            failure.find(offered < real ? "Received more data for report.bin than was offered."
                                        : "Received less data for report.bin than was offered."),
            std::string::npos)
            << failure;
        // Holds for both cases: a chunk that would exceed the offer is not written, and a short
        // stream stays below it.
        EXPECT_LE(static_cast<std::int64_t>(fs::file_size(partial)), offered);
        // Only waits for the sender to finish; its result is not compared, as the receiver may
        // have left in the middle of the stream.
        sender.outcome();
    }
}

// A stand-in sender on loopback that checks the receiver's request like the real one (with the
// offer's token) and then answers with whatever `script` writes.
struct ScriptedSender {
    // Initialised before the constructor body starts the thread, and destroyed after the future
    // below it, so the thread has a listener for as long as it runs.
    DirectListener listener = loopback_listener(0.1);
    // Holds the verdict on the receiver's request. A future from std::async blocks in its
    // destructor until the task ends, which keeps the thread from outliving this object or the
    // locals its script refers to.
    std::future<std::string> checked;

    // The token is passed in rather than taken from the listener, so that several of these senders
    // can stand behind the endpoints of one offer, which has a single token.
    ScriptedSender(const DirectTransfer& transfer, const std::string& token,
                   std::function<void(Socket&)> script) {
        checked = std::async(std::launch::async, [this, transfer, token, script] {
            // Tries that end without a connection are repeated up to a hundred times. The first
            // connection ends the loop whatever its verdict.
            for (int cycle = 0; cycle < 100; ++cycle) {
                std::optional<Socket> connection = accept_direct(listener.socket, 5.0);
                if (!connection)
                    continue;
                std::string verdict =
                    error_text([&] { _verify_direct_handshake(*connection, transfer, token); });
                // The script runs only after a good request. The connection closes when the
                // function returns, so a script that writes too little looks to the receiver like
                // a stream cut short.
                if (verdict == "(no error)")
                    script(*connection);
                return verdict;
            }
            return std::string("(nobody connected)");
        });
    }
    int port() const { return listener.endpoints.front().port; }
};

// Four endpoints fail in four different ways, and the final message must list the first three in
// the order of the offer.
TEST(DirectReceiver, TriesEachEndpointAndReportsTheFirstThreeFailures) {
    test::TempDir dir;
    const DirectTransfer transfer = sender_side(2048, 1024);
    // Leaves the "ok" value to the caller, so that false, true and the number 1 can be sent in an
    // otherwise correct reply.
    auto accept_line = [&](Socket& connection, json ok) {
        _send_json_line(connection, {{"chunks", transfer.total_chunks},
                                     {"file_id", transfer.file_id},
                                     {"ok", std::move(ok)},
                                     {"protocol", DIRECT_PROTOCOL}});
    };
    const std::string token = b64e(random_bytes(DIRECT_TOKEN_BYTES));
    ScriptedSender rejecting(transfer, token, [&](Socket& c) { accept_line(c, false); });
    // Sends the first of two chunks and then closes. The error expected from it concerns the file
    // transfer, which also shows that a reply with the number 1 is taken as consent.
    ScriptedSender cut(transfer, token, [&](Socket& c) {
        accept_line(c, 1);
        _send_frame(c, encrypt_chunk(transfer.file_key, transfer.session_id, transfer.file_id, 0, 2,
                                     Bytes(1024, 7)));
    });
    // The frame has the right size for a full chunk, 1024 + 28 = 1052 bytes, so it passes the
    // length check and fails only when it is decrypted.
    ScriptedSender garbled(transfer, token, [&](Socket& c) {
        accept_line(c, true);
        _send_frame(c, random_bytes(1052));
    });
    json endpoints = json::array();
    // The closed port comes last; its failure is the fourth and must be missing from the message.
    for (int port : {rejecting.port(), cut.port(), garbled.port(), closed_port()}) {
        endpoints.push_back(json{{"host", "127.0.0.1"}, {"port", port}});
    }
    json block = {{"protocol", DIRECT_PROTOCOL},
                  {"sender_id", transfer.own_client_id},
                  {"token", token},
                  {"endpoints", endpoints}};

    Side receiver;
    std::string failure = error_text([&] {
        _download_direct_offer({{"direct_transfer", block}}, dir / "part", receiver_side(transfer),
                               receiver.hooks);
    });
    auto at = [](const ScriptedSender& s) { return "127.0.0.1:" + std::to_string(s.port()); };
    // Chunks are counted from one in messages, so the very first frame is chunk 1.
    EXPECT_EQ(failure, "Could not connect directly to peer: " + at(rejecting) +
                           " (direct sender rejected the connection); " + at(cut) +
                           " (Direct connection closed during file transfer.); " + at(garbled) +
                           " (Could not decrypt chunk 1.)");
    for (ScriptedSender* s : {&rejecting, &cut, &garbled}) {
        ASSERT_EQ(s->checked.wait_for(seconds(20)), std::future_status::ready);
        EXPECT_EQ(s->checked.get(), "(no error)");
    }
}

// Frames are decrypted, hashed and written side by side with the frames behind them arriving:
// the first bad frame is what the attempt ends with, though the stream broke after it too, and
// the chunks before it, and only those, are in the partial file.
TEST(DirectReceiver, AFrameThatFailsEndsTheStreamThereWithTheChunksBeforeItStored) {
    test::TempDir dir;
    const DirectTransfer transfer = sender_side(5 * 1024, 1024);
    // Fills a chunk with its own number, counted from one, so the partial file shows which chunks
    // reached it.
    auto chunk_bytes = [](std::int64_t index) {
        return Bytes(1024, static_cast<std::uint8_t>(index + 1));
    };
    const std::string token = b64e(random_bytes(DIRECT_TOKEN_BYTES));
    ScriptedSender sender(transfer, token, [&](Socket& c) {
        _send_json_line(c, {{"chunks", transfer.total_chunks},
                            {"file_id", transfer.file_id},
                            {"ok", true},
                            {"protocol", DIRECT_PROTOCOL}});
        // Four of the five promised chunks are sent. The third is damaged and the fourth is good,
        // which gives the receiver two faults to choose from: a bad frame and a missing one.
        for (std::int64_t index = 0; index < 4; ++index) {  // and then the stream ends
            Bytes frame = encrypt_chunk(transfer.file_key, transfer.session_id, transfer.file_id,
                                        index, transfer.total_chunks, chunk_bytes(index));
            // One changed bit is enough to make the authenticated decryption of this frame fail,
            // while its length stays valid.
            if (index == 2)
                frame[100] ^= 1;
            _send_frame(c, frame);
        }
    });
    json block = {{"protocol", DIRECT_PROTOCOL},
                  {"sender_id", transfer.own_client_id},
                  {"token", token},
                  {"endpoints", json::array({{{"host", "127.0.0.1"}, {"port", sender.port()}}})}};

    Side receiver;
    const fs::path partial = dir / "part";
    std::string failure = error_text([&] {
        _download_direct_offer({{"direct_transfer", block}}, partial, receiver_side(transfer),
                               receiver.hooks);
    });
    // Index 2 is reported as chunk 3, and the early end of the stream after it is not mentioned.
    EXPECT_EQ(failure, "Could not connect directly to peer: 127.0.0.1:" +
                           std::to_string(sender.port()) + " (Could not decrypt chunk 3.)");
    Bytes stored = chunk_bytes(0);
    Bytes second = chunk_bytes(1);
    stored.insert(stored.end(), second.begin(), second.end());
    // Exactly 2048 bytes: 1024 ones and 1024 twos. The intact fourth chunk must not be stored
    // behind the gap.
    EXPECT_EQ(file_bytes(partial), std::string(stored.begin(), stored.end()));
    EXPECT_EQ(receiver.events.of_type("transfer").size(), 2u);
    ASSERT_EQ(sender.checked.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_EQ(sender.checked.get(), "(no error)");
}

// Neither port has a listener, so without the cancellation the download would end with the
// ordinary connection error.
TEST(DirectReceiver, CancellationEndsTheAttemptBeforeTheNextEndpoint) {
    test::TempDir dir;
    const DirectTransfer transfer = sender_side(10);
    json block = {{"protocol", DIRECT_PROTOCOL},
                  {"sender_id", transfer.own_client_id},
                  {"token", "tok"},
                  {"endpoints", json::array({{{"host", "127.0.0.1"}, {"port", closed_port()}},
                                             {{"host", "127.0.0.1"}, {"port", closed_port()}}})}};
    int checks = 0;
    DirectHooks hooks;
    hooks.raise_if_cancelled = [&] {
        // The first check passes and the second throws. The exception must come out as it is, not
        // be collected as one more endpoint failure, and the final count shows that nothing was
        // tried or checked after it.
        if (++checks == 2)
            throw TransferCancelled();
    };
    EXPECT_THROW(_download_direct_offer({{"direct_transfer", block}}, dir / "part",
                                        receiver_side(transfer), hooks),
                 TransferCancelled);
    EXPECT_EQ(checks, 2);
}

}  // namespace
}  // namespace maelstrand::direct
