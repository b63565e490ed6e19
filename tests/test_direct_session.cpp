// The direct LAN path between two real sessions that meet on the real relay process: files that
// travel straight from sender to receiver on one computer, and every way back to the relay (a
// receiver that reaches no endpoint, a stream cut in the middle, a partial file to resume), a
// handshake line trickled byte by byte, and a cancel that ends a stalled stream on both sides.
//
// Between the receiver and the sender's listener some tests put a Middlebox, a small loopback
// forwarder that can count, cut or stall the stream; the offer's endpoints are rewritten to it
// before the download starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "session/direct_transfer.h"
#include "session/relay_download.h"
#include "session/session.h"
#include "tests/support/events.h"
#include "tests/support/files.h"
#include "tests/support/pair_fixture.h"
#include "tests/support/pairing.h"
#include "tests/support/process.h"
#include "tests/support/transfer_runs.h"
#include "tests/support/transfers.h"

namespace maelstrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using direct::DirectEndpoint;
using direct::Socket;
using test::coalescing_mismatch;
using test::file_sha256;
using test::is_final_transfer_event;
using test::make_file;
using test::MiB;
using test::RecordedEvent;
using test::transfer_texts;

constexpr const char* EMPTY_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Waits short enough that no test sits through the protocol's 30 s and 45 s, long enough that
// only the behaviour under test ends them. The accept cycle keeps its real 0.5 s.
SessionOptions direct_options(std::set<std::string> capabilities = INTRO_CAPABILITIES) {
    SessionOptions options;
    options.capabilities = std::move(capabilities);
    options.direct_timeouts.accept_seconds = 20;
    options.direct_timeouts.idle_seconds = 5;
    return options;
}

std::string fallback_log(const std::string& filename) {
    return "Direct transfer unavailable for " + filename + "; falling back to encrypted relay. ";
}

std::string percent_text(std::int64_t done, std::int64_t size) {
    return std::to_string(_transfer_percent(done, size)) + "%";
}

// "{verb} {filename}: {percent}%" after each chunk of a file of `size` bytes.
std::vector<std::string> progress_texts(const std::string& verb, const std::string& filename,
                                        std::int64_t size) {
    const std::int64_t chunk = choose_chunk_size(size);
    const std::int64_t chunks = std::max<std::int64_t>(1, (size + chunk - 1) / chunk);
    std::vector<std::string> texts;
    for (std::int64_t i = 1; i <= chunks; ++i)
        texts.push_back(verb + " " + filename + ": " +
                        percent_text(std::min(size, i * chunk), size));
    return texts;
}

std::vector<std::string> joined(std::vector<std::string> head,
                                const std::vector<std::string>& middle,
                                const std::vector<std::string>& tail) {
    head.insert(head.end(), middle.begin(), middle.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// A loopback port that nothing listens on: bound once, then closed again.
int closed_port() {
    auto listener = direct::_create_direct_listener({direct::DIRECT_LOOPBACK_HOST}, nullptr);
    return listener->endpoints.front().port;
}

json loopback_endpoint(int port) {
    return {{"host", direct::DIRECT_LOOPBACK_HOST}, {"port", port}};
}

// The sender's own loopback endpoint, as its offer names it.
DirectEndpoint offered_loopback(const json& offer) {
    for (const DirectEndpoint& endpoint :
         direct::_direct_endpoints_from_offer(offer["direct_transfer"])) {
        if (endpoint.host == direct::DIRECT_LOOPBACK_HOST)
            return endpoint;
    }
    throw std::runtime_error("the offer names no loopback endpoint: " + offer.dump());
}

json with_endpoints(json offer, const json& endpoints) {
    offer["direct_transfer"]["endpoints"] = endpoints;
    return offer;
}

// Sends a few bytes, which the socket's buffer takes at once; false once the peer has gone.
bool send_now(Socket& socket, const std::string& data) {
    try {
        socket.send_all(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Passes one connection through to `upstream`: the receiver's request line up, the sender's
// answer and frames down. After `limit` bytes down it goes on (pass), cuts the stream (cut: the
// receiver sees its end after those bytes, the sender a reset), or keeps both connections open
// without reading any further (stall) until it is destroyed. Its one thread ends within a
// fraction of a second of the destructor.
class Middlebox {
  public:
    enum class Then { pass, cut, stall };

    Middlebox(DirectEndpoint upstream, Then then, std::size_t limit = SIZE_MAX)
        : upstream_(std::move(upstream)), then_(then), limit_(limit) {
        auto listener =
            direct::_create_direct_listener({direct::DIRECT_LOOPBACK_HOST}, nullptr, SLICE_SECONDS);
        listener_ = std::move(listener->socket);
        port_ = listener->endpoints.front().port;
        thread_ = std::thread([this] { run(); });
    }
    ~Middlebox() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Middlebox(const Middlebox&) = delete;
    Middlebox& operator=(const Middlebox&) = delete;

    int port() const { return port_; }
    // Waits until the sender's side is passed through to its end; everything that went down.
    std::optional<std::string> wait_passed(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return finished_; }))
            return std::nullopt;
        return downstream_;
    }
    std::string failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }

  private:
    static constexpr double SLICE_SECONDS = 0.1;
    static constexpr std::size_t KEPT_BYTES = 65536;  // enough for small transfers

    void run() {
        try {
            serve();
        } catch (const std::exception& error) {
            std::lock_guard lock(mutex_);
            failure_ = error.what();
        }
        std::lock_guard lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }

    void serve() {
        std::optional<Socket> client;
        while (!client && !stopping_)
            client = direct::accept_direct(listener_, 5.0);
        if (!client)
            return;
        listener_.close();
        // Every wait below ends within a slice once the destructor asks.
        auto interrupt = [this] {
            if (stopping_)
                throw std::runtime_error("stopping");
        };
        Socket sender = direct::connect_direct(upstream_, 2.5, 5.0);
        direct::_send_json_line(sender, direct::_recv_json_line(*client));
        sender.set_timeout(SLICE_SECONDS);
        client->set_interrupt(interrupt);
        std::size_t passed = 0;
        std::vector<std::uint8_t> buffer(65536);
        while (!stopping_ && passed < limit_) {
            std::size_t got = 0;
            try {
                got = sender.receive_some(buffer.data(), std::min(buffer.size(), limit_ - passed));
            } catch (const direct::DirectTimeout&) {
                continue;
            }
            if (got == 0)
                return;  // the sender closed after its last frame; so does the client side
            pass_down(*client, buffer.data(), got);
            passed += got;
        }
        if (then_ == Then::cut) {
            // The receiver gets every byte passed so far (a reset would throw away what it has
            // not read yet); the sender finds its connection reset, as after a crash.
            client->close();
            sender.reset();
        }
        if (then_ == Then::stall) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_.load(); });
        }
    }

    void pass_down(Socket& client, const std::uint8_t* data, std::size_t size) {
        client.send_all(data, size);
        std::lock_guard lock(mutex_);
        if (downstream_.size() < KEPT_BYTES)
            downstream_.append(reinterpret_cast<const char*>(data), size);
    }

    const DirectEndpoint upstream_;
    const Then then_;
    const std::size_t limit_;
    direct::ListeningSocket listener_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;  // finished_ or stopping_
    bool finished_ = false;
    std::string downstream_;
    std::string failure_;
    std::thread thread_;
};

class DirectSessionTest : public test::PairFixture {
  protected:
    explicit DirectSessionTest(std::vector<std::string> relay_args = {})
        : PairFixture(std::move(relay_args)) {}

    test::PairedClients& pair(SessionOptions alice = direct_options(),
                              SessionOptions bob = direct_options()) {
        return start_pair(alice, bob);
    }

    fs::path source(const std::string& name, std::int64_t size) {
        fs::path path = sources / name;
        make_file(path, size, static_cast<unsigned>(size) + 5);
        return path;
    }

    // Alice sends the file; returns the offer as it reached Bob (not yet downloaded).
    json offer_of(const fs::path& file) {
        alice().session->send_file(file);
        const std::string name = file.filename().string();
        auto offered = bob().events.wait_for(
            [&](const RecordedEvent& e) {
                return e.type == "file_offer" && json_text(e.payload["offer"], "filename") == name;
            },
            60s);
        if (!offered)
            throw std::runtime_error("no offer arrived:\n" + alice().events.dump());
        return offered->payload["offer"];
    }

    std::optional<RecordedEvent> final_event(test::TestClient& side, const std::string& id,
                                             std::chrono::milliseconds timeout = 120s) {
        return side.events.wait_for(
            [&](const RecordedEvent& e) { return is_final_transfer_event(e, id); }, timeout);
    }

    // Downloads `offer` and checks the outcome (see received).
    fs::path receive(const json& offer, const fs::path& file) {
        bob().session->download_offer(offer, downloads.path());
        return received(offer["file_id"], file);
    }

    // Waits for the end of download `id`; returns the received file's path after checking that
    // both sides ended well and that it holds what was sent.
    fs::path received(const std::string& id, const fs::path& file) {
        auto done = final_event(bob(), id);
        if (!done || done->type != "received") {
            ADD_FAILURE() << alice().events.dump() << bob().events.dump();
            return {};
        }
        EXPECT_TRUE(final_event(alice(), id)) << alice().events.dump();
        fs::path path = done->payload["path"].get<std::string>();
        EXPECT_EQ(path, downloads / file.filename());
        EXPECT_EQ(file_sha256(path), file_sha256(file));
        EXPECT_TRUE(alice().events.of_type("error").empty()) << alice().events.dump();
        EXPECT_TRUE(bob().events.of_type("error").empty()) << bob().events.dump();
        return path;
    }

    // The reasons of the receiver's file_direct_failed records for `file_id`, read back from
    // the relay as the sender received them.
    std::vector<std::string> direct_failure_reasons(const std::string& file_id) {
        RelayClient reader(relay.url());
        const SessionKeys keys = *alice().session->keys();
        std::vector<std::string> reasons;
        for (const json& message :
             reader.get_messages(session_id(), 0, alice().session->client_id())) {
            if (json_text(message, "type") != "secure")
                continue;
            json secure = decrypt_control(keys.control_key, session_id(), message);
            if (json_text(secure, "kind") == "file_direct_failed" &&
                json_text(secure["payload"], "file_id") == file_id) {
                reasons.push_back(json_text(secure["payload"], "reason"));
            }
        }
        return reasons;
    }
};

// ---- Straight from sender to receiver ----

struct DirectModeCase {
    const char* name;
    std::set<std::string> receiver_capabilities;
    bool hash_first;
    std::vector<std::string> relay_args = {};
};

class DirectModeTest : public DirectSessionTest,
                       public ::testing::WithParamInterface<DirectModeCase> {
  protected:
    DirectModeTest() : DirectSessionTest(GetParam().relay_args) {}
};

TEST_P(DirectModeTest, OnOneComputerTheFileTravelsDirectlyAndNothingGoesToTheRelay) {
    pair(direct_options(), direct_options(GetParam().receiver_capabilities));
    const std::int64_t size = 3 * MiB + 17;  // four frames
    const fs::path file = source("direct.bin", size);
    const json offer = offer_of(file);
    EXPECT_EQ(offer["transfer_modes"], json::array({"direct_tcp", "relay_stream"}));
    EXPECT_EQ(offer["direct_transfer"]["sender_id"], alice().session->client_id());
    EXPECT_EQ(offer["direct_transfer"]["endpoints"].back()["host"], "127.0.0.1");
    EXPECT_EQ(offer.contains("sha256"), GetParam().hash_first);

    const fs::path path = receive(offer, file);
    const std::string id = offer["file_id"];
    std::vector<std::string> preparing = {"Preparing direct.bin."};
    if (GetParam().hash_first) {
        for (const auto& text : progress_texts("Preparing", "direct.bin", size))
            preparing.push_back(text);
    }
    preparing.push_back("Waiting for direct connection for direct.bin.");
    EXPECT_EQ(coalescing_mismatch(
                  transfer_texts(alice().events, id),
                  joined(preparing, progress_texts("Direct streaming", "direct.bin", size),
                         {"Sent direct.bin directly."})),
              "");
    EXPECT_EQ(coalescing_mismatch(transfer_texts(bob().events, id),
                                  joined({"Downloading direct.bin."},
                                         progress_texts("Direct streaming", "direct.bin", size),
                                         {"Received direct.bin -> " + path.string()})),
              "");
    EXPECT_EQ(test::stored_chunk_files(relay.data_dir()), 0u);
    EXPECT_TRUE(direct_failure_reasons(id).empty());
    ASSERT_TRUE(pair_->stop());
    EXPECT_EQ(test::count_finals(alice().events, id), 1u);
    EXPECT_EQ(test::count_finals(bob().events, id), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    SenderModes, DirectModeTest,
    ::testing::Values(DirectModeCase{"HashLast", INTRO_CAPABILITIES, false},
                      DirectModeCase{"HashFirst",
                                     {"direct_tcp_file_stream_v1", "file_chunk_ack", "file_decline",
                                      "streaming_files"},
                                     true},
                      // A relay that cannot wait serves the offer and the
                      // final hash as before.
                      DirectModeCase{
                          "HashLastRelayWithoutWaiting", INTRO_CAPABILITIES, false, {"--no-wait"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirectSessionTest, AZeroByteFileIsOneFrameOf28Bytes) {
    pair();
    const fs::path file = source("empty.bin", 0);
    const json offer = offer_of(file);
    Middlebox counter(offered_loopback(offer), Middlebox::Then::pass);
    const fs::path path =
        receive(with_endpoints(offer, json::array({loopback_endpoint(counter.port())})), file);
    EXPECT_EQ(file_sha256(path), EMPTY_SHA256);
    EXPECT_EQ(fs::file_size(path), 0u);

    // Down the connection: the acceptance line, then one frame of 28 bytes, then nothing.
    auto down = counter.wait_passed(10s);
    ASSERT_TRUE(down) << counter.failure();
    const std::string line = canonical_json({{"chunks", 1},
                                             {"file_id", offer["file_id"]},
                                             {"ok", true},
                                             {"protocol", direct::DIRECT_PROTOCOL}}) +
                             "\n";
    ASSERT_EQ(down->size(), line.size() + 8 + 28) << *down;
    EXPECT_EQ(down->substr(0, line.size()), line);
    EXPECT_EQ(down->substr(line.size(), 8), std::string("\0\0\0\0\0\0\0\x1c", 8));
    EXPECT_EQ(transfer_texts(bob().events, offer["file_id"].get<std::string>())[1],
              "Direct streaming empty.bin: 100%");
    EXPECT_EQ(test::stored_chunk_files(relay.data_dir()), 0u);
}

// ---- Back to the relay ----

TEST_F(DirectSessionTest, AReceiverThatReachesNoEndpointMakesTheSenderFallBackAtOnce) {
    pair();
    const std::int64_t size = 3 * MiB + 17;
    const fs::path file = source("fallback.bin", size);
    const json offer = offer_of(file);
    const std::string id = offer["file_id"];
    const int port = closed_port();
    bob().session->download_offer(with_endpoints(offer, json::array({loopback_endpoint(port)})),
                                  downloads.path());

    // The sender polls its failure set once per accept cycle, so it gives up within about half
    // a second of the report, long before its accept window closes. The receiver announces its
    // fallback once the relay has taken the report.
    auto reported = bob().events.wait_for(
        [](const RecordedEvent& e) { return json_text(e.payload, "step") == "fallback"; }, 30s);
    ASSERT_TRUE(reported) << bob().events.dump();
    const std::string peer_gave_up =
        fallback_log("fallback.bin") + "Peer could not reach the direct transfer listener.";
    auto gave_up = alice().events.wait_for_text("log", peer_gave_up, 10s);
    ASSERT_TRUE(gave_up) << alice().events.dump();
    EXPECT_LT(gave_up->at - reported->at, 2s);

    const fs::path path = received(id, file);
    std::vector<std::string> reasons = direct_failure_reasons(id);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(
        reasons[0].rfind(
            "Could not connect directly to peer: 127.0.0.1:" + std::to_string(port) + " (", 0),
        0u)
        << reasons[0];
    EXPECT_EQ(
        coalescing_mismatch(
            transfer_texts(alice().events, id),
            joined({"Preparing fallback.bin.", "Waiting for direct connection for fallback.bin."},
                   progress_texts("Streamed", "fallback.bin", size), {"Sent fallback.bin."})),
        "");
    EXPECT_EQ(coalescing_mismatch(transfer_texts(bob().events, id),
                                  joined({"Downloading fallback.bin.",
                                          "Direct transfer unavailable for "
                                          "fallback.bin; falling back to encrypted "
                                          "relay."},
                                         progress_texts("Downloaded", "fallback.bin", size),
                                         {"Received fallback.bin -> " + path.string()})),
              "");
}

TEST_F(DirectSessionTest, AStreamCutInTheMiddleFallsBackToTheRelayFromTheFirstChunk) {
    pair();
    const std::int64_t size = 24 * MiB;  // far more than the socket buffers hold
    const fs::path file = source("cut.bin", size);
    const json offer = offer_of(file);
    const std::string id = offer["file_id"];
    const DirectEndpoint listener = offered_loopback(offer);
    Middlebox cutter(listener, Middlebox::Then::cut, 2 * MiB);
    // After the cut the receiver tries the sender's own listener, which served its one
    // connection and no longer listens.
    const json endpoints =
        json::array({loopback_endpoint(cutter.port()), loopback_endpoint(listener.port)});
    receive(with_endpoints(offer, endpoints), file);
    EXPECT_EQ(transfer_texts(alice().events, id).back(), "Sent cut.bin.");

    auto fell_back = alice().events.wait_for(
        [&](const RecordedEvent& e) {
            return e.type == "log" && e.text().rfind(fallback_log("cut.bin"), 0) == 0;
        },
        1s);
    ASSERT_TRUE(fell_back) << alice().events.dump();
    std::vector<std::string> reasons = direct_failure_reasons(id);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].rfind("Could not connect directly to peer: 127.0.0.1:" +
                                   std::to_string(cutter.port()) + " (",
                               0),
              0u)
        << reasons[0];
    EXPECT_NE(reasons[0].find("; 127.0.0.1:" + std::to_string(listener.port) +
                              " (connect: Connection refused)"),
              std::string::npos)
        << reasons[0];

    // Both sides start the relay phase at the first chunk, after part of the file went directly.
    std::vector<std::string> received = transfer_texts(bob().events, id);
    auto fallback =
        std::find(received.begin(), received.end(),
                  "Direct transfer unavailable for cut.bin; falling back to encrypted relay.");
    ASSERT_NE(fallback, received.end()) << bob().events.dump();
    EXPECT_GE(fallback - received.begin(), 2) << "no frame came through before the cut";
    EXPECT_EQ(coalescing_mismatch(std::vector<std::string>(fallback + 1, received.end() - 1),
                                  progress_texts("Downloaded", "cut.bin", size)),
              "");
    std::vector<std::string> uploaded;
    for (const auto& text : transfer_texts(alice().events, id)) {
        if (text.rfind("Streamed ", 0) == 0)
            uploaded.push_back(text);
    }
    EXPECT_EQ(coalescing_mismatch(uploaded, progress_texts("Streamed", "cut.bin", size)), "");
    EXPECT_FALSE(fs::exists(_partial_path(downloads.path(), "cut.bin", id)));
}

TEST_F(DirectSessionTest, APartialFileToResumeSkipsTheDirectPathAndTellsTheSender) {
    pair();
    const std::int64_t size = 4 * MiB + 5;
    const fs::path file = source("resume.bin", size);
    const json offer = offer_of(file);
    const std::string id = offer["file_id"];
    {
        // Two whole chunks left by an earlier run of this offer.
        std::ifstream in(file, std::ios::binary);
        std::string prefix(2 * MiB, '\0');
        in.read(prefix.data(), static_cast<std::streamsize>(prefix.size()));
        std::ofstream(_partial_path(downloads.path(), "resume.bin", id), std::ios::binary)
            << prefix;
    }
    const fs::path path = receive(offer, file);

    EXPECT_EQ(direct_failure_reasons(id),
              std::vector<std::string>{"Resuming partial download through relay."});
    EXPECT_TRUE(alice().events.wait_for_text(
        "log", fallback_log("resume.bin") + "Peer could not reach the direct transfer listener.",
        1s));
    std::vector<std::string> resumed = progress_texts("Downloaded", "resume.bin", size);
    resumed.erase(resumed.begin(), resumed.begin() + 2);
    EXPECT_EQ(coalescing_mismatch(transfer_texts(bob().events, id),
                                  joined({"Resuming resume.bin."}, resumed,
                                         {"Received resume.bin -> " + path.string()})),
              "");
    for (const auto& e : alice().events.of_type("log")) {
        EXPECT_EQ(e.text().find("Ignored unauthenticated direct connection"), std::string::npos);
    }
}

// The sender uploads from the first chunk, as it does not know of the partial file; the chunks
// the partial file holds are taken off the relay unread, or more than a window of them would
// stop the sender for good.
TEST_F(DirectSessionTest, APartialFileOfMoreThanAWindowOfChunksStillResumes) {
    pair();
    const std::int64_t kept_chunks = STREAMING_RELAY_WINDOW_CHUNKS + 2;
    const std::int64_t size = (kept_chunks + 2) * MiB;
    const fs::path file = source("window.bin", size);
    const json offer = offer_of(file);
    ASSERT_EQ(offer["chunk_size"], MiB);
    const std::string id = offer["file_id"];
    {
        std::ifstream in(file, std::ios::binary);
        std::string prefix(static_cast<std::size_t>(kept_chunks * MiB), '\0');
        in.read(prefix.data(), static_cast<std::streamsize>(prefix.size()));
        std::ofstream(_partial_path(downloads.path(), "window.bin", id), std::ios::binary)
            << prefix;
    }
    receive(offer, file);
    const auto texts = test::transfer_texts(bob().events, id);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Resuming window.bin."), texts.end());
    EXPECT_EQ(test::stored_chunk_files(relay.data_dir()), 0u);
}

// ---- Waits that a peer cannot stretch ----

// A host that sends its request line a byte at a time (never finishing it) is dropped one idle
// time-out after it connected, however often it sends, and the sender goes on listening.
TEST_F(DirectSessionTest, AHandshakeLineTrickledByteByByteIsDroppedAfterOneIdleTimeout) {
    SessionOptions sender = direct_options();
    sender.direct_timeouts.idle_seconds = 1.0;
    pair(sender);
    const fs::path file = source("trickle.bin", 1000);
    const json offer = offer_of(file);
    Socket trickler = direct::connect_direct(offered_loopback(offer), 2.5, 5.0);
    const auto connected = Clock::now();
    const std::string dropped = "Ignored unauthenticated direct connection: timed out";
    bool logged = false;
    while (!logged && Clock::now() - connected < 15s) {
        send_now(trickler, "{");
        logged = alice().events.wait_for_text("log", dropped, 100ms).has_value();
    }
    ASSERT_TRUE(logged) << "the trickled line held the sender for 15 s";
    EXPECT_LT(Clock::now() - connected, 5s);

    receive(offer, file);
    EXPECT_EQ(transfer_texts(alice().events, offer["file_id"].get<std::string>()).back(),
              "Sent trickle.bin directly.");
}

// Neither side sits out the idle time-out of a stream that stopped moving: a cancel ends each
// at once.
TEST_F(DirectSessionTest, ACancelEndsAStalledStreamOnBothSidesAtOnce) {
    pair();
    const fs::path file = source("stall.bin", 32 * MiB);
    const json offer = offer_of(file);
    const std::string id = offer["file_id"];
    Middlebox staller(offered_loopback(offer), Middlebox::Then::stall, 2 * MiB);
    bob().session->download_offer(
        with_endpoints(offer, json::array({loopback_endpoint(staller.port())})), downloads.path());
    ASSERT_TRUE(bob().events.wait_for(
        [](const RecordedEvent& e) { return json_text(e.payload, "phase") == "direct"; }, 30s))
        << bob().events.dump();

    for (test::TestClient* side : {&bob(), &alice()}) {
        const auto asked = Clock::now();
        side->session->cancel_transfer(id);
        auto ended = final_event(*side, id, 10s);
        ASSERT_TRUE(ended) << side->events.dump();
        EXPECT_EQ(ended->type, "cancelled") << ended->payload.dump();
        EXPECT_LT(Clock::now() - asked, 1500ms);
    }
    EXPECT_FALSE(fs::exists(_partial_path(downloads.path(), "stall.bin", id)));
    EXPECT_EQ(test::stored_chunk_files(relay.data_dir()), 0u);
}

}  // namespace
}  // namespace maelstrand
