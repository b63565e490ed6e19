// Two (or three) real sessions meeting on the real relay process: pairing, peer lock,
// refusals, queued envelopes, chat and stop.
#include <gtest/gtest.h>

#include <thread>

#include "session/session.h"
#include "tests/support/events.h"
#include "tests/support/process.h"

namespace maelstrand {
namespace {

using namespace std::chrono_literals;
using test::EventLog;
using test::RecordedEvent;

class SessionTest : public ::testing::Test {
  protected:
    struct Client {
        EventLog events;
        std::shared_ptr<SecureSession> session;
    };

    // The fixture owns every client, so their event logs outlive the sessions' threads, which
    // TearDown stops and waits for.
    Client* start_client(const PairCode& code, const std::string& name,
                         SessionOptions options = {}) {
        auto& client = clients.emplace_back(std::make_unique<Client>());
        client->session =
            SecureSession::create(relay.url(), code, name, client->events.sink(), "", "", options);
        client->session->start();
        started.push_back(client->session);
        return client.get();
    }

    void TearDown() override {
        for (auto& s : started)
            s->stop();
        for (auto& s : started)
            EXPECT_TRUE(s->wait_for_threads(10)) << "a session thread hung";
    }

    static bool is_chat_with(const RecordedEvent& e, const std::string& text) {
        return e.type == "chat" && e.payload["message"]["text"] == text;
    }

    test::RelayProcess relay;
    PairCode code = generate_pair_code();
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::shared_ptr<SecureSession>> started;
};

TEST_F(SessionTest, TwoSessionsPairWithOneFingerprintAndChatBothWays) {
    auto alice = start_client(code, "  Alice ");
    ASSERT_TRUE(alice->events.wait_for_text(
        "log", "Connected to relay as " + alice->session->client_id() + ". Waiting for peer."));
    std::this_thread::sleep_for(1500ms);  // the second user arrives a little later
    auto bob = start_client(code, "Bob");

    auto ready_a = alice->events.wait_for_type("ready");
    auto ready_b = bob->events.wait_for_type("ready");
    ASSERT_TRUE(ready_a && ready_b) << alice->events.dump() << bob->events.dump();
    EXPECT_EQ(ready_a->payload["fingerprint"], ready_b->payload["fingerprint"]);
    EXPECT_EQ(ready_a->text(),
              "Securely paired with " + bob->session->client_id() +
                  ". Fingerprint: " + ready_a->payload["fingerprint"].get<std::string>());
    ASSERT_TRUE(alice->events.wait_for_text("peer", "Peer identified as Bob."));
    ASSERT_TRUE(bob->events.wait_for_text("peer", "Peer identified as Alice."));
    EXPECT_EQ(bob->session->peer_capabilities(), INTRO_CAPABILITIES);

    alice->session->send_chat("  hello Bob ");
    bob->session->send_chat("caf\xC3\xA9 \xF0\x9F\x98\x80");
    auto at_bob = bob->events.wait_for([](auto& e) { return is_chat_with(e, "hello Bob"); });
    ASSERT_TRUE(at_bob) << bob->events.dump();
    EXPECT_EQ(at_bob->payload["message"]["display_name"], "Alice");
    EXPECT_EQ(at_bob->payload["message"]["id"].get<std::string>().size(), 22u);
    EXPECT_TRUE(at_bob->payload["message"]["sent_at"].is_number_float());
    ASSERT_TRUE(alice->events.wait_for(
        [](auto& e) { return is_chat_with(e, "caf\xC3\xA9 \xF0\x9F\x98\x80"); }));
    auto sent = alice->events.wait_for_type("chat_sent");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->payload["message"], at_bob->payload["message"]);
    EXPECT_TRUE(alice->events.of_type("error").empty()) << alice->events.dump();
    EXPECT_TRUE(bob->events.of_type("error").empty()) << bob->events.dump();
}

TEST_F(SessionTest, AThirdPeerOnTheSameCodeIsRefusedWhileTheChatGoesOn) {
    auto alice = start_client(code, "Alice");
    auto bob = start_client(code, "Bob");
    ASSERT_TRUE(alice->events.wait_for_type("peer") && bob->events.wait_for_type("peer"));
    start_client(code, "Mallory");

    const std::string refused = "Another peer tried to join this code and was ignored.";
    ASSERT_TRUE(alice->events.wait_for_text("error", refused)) << alice->events.dump();
    ASSERT_TRUE(bob->events.wait_for_text("error", refused)) << bob->events.dump();

    alice->session->send_chat("still here");
    ASSERT_TRUE(bob->events.wait_for([](auto& e) { return is_chat_with(e, "still here"); }));
    EXPECT_EQ(bob->session->peer_id(), alice->session->client_id());
    EXPECT_EQ(alice->events.of_type("ready").size(), 1u);
}

// A test-side peer that speaks the protocol by hand through its own relay client.
struct HandPeer {
    HandPeer(const std::string& url, const PairCode& code) : relay(url), code(code) {}
    json hello_with(const Bytes& pairing_key) {
        return make_hello(pairing_key, code.session_id, id, public_key);
    }
    RelayClient relay;
    PairCode code;
    PrivateKey key = create_private_key();
    std::string id = new_client_id();
    std::string public_key = public_key_b64(key);
};

TEST_F(SessionTest, AHelloMadeWithAnotherSecretIsIgnoredAndChangesNothing) {
    auto alice = start_client(code, "Alice");
    HandPeer intruder(relay.url(), code);
    PairCode guessed = generate_pair_code();
    intruder.relay.post_message(
        code.session_id,
        intruder.hello_with(derive_pairing_key({code.session_id, guessed.secret})));
    ASSERT_TRUE(alice->events.wait_for_text(
        "error",
        "Ignored unauthenticated peer: The peer did not prove they know the pairing code."))
        << alice->events.dump();
    EXPECT_FALSE(alice->session->is_ready());
    EXPECT_FALSE(alice->session->peer_id());

    // The real peer still pairs afterwards.
    start_client(code, "Bob");
    ASSERT_TRUE(alice->events.wait_for_type("ready"));
}

TEST_F(SessionTest, EnvelopesFetchedBeforeTheHelloAreDispatchedAfterItInArrivalOrder) {
    auto alice = start_client(code, "Alice");
    HandPeer peer(relay.url(), code);
    // Learn Alice's key from her hello, as a peer would.
    json messages = peer.relay.get_messages(code.session_id, 0);
    ASSERT_FALSE(messages.empty());
    std::string alice_key = messages[0]["public_key"];
    Bytes pairing_key = derive_pairing_key(code);
    SessionKeys keys = derive_session_keys(peer.key, pairing_key, code.session_id, peer.id,
                                           peer.public_key, alice->session->client_id(), alice_key);
    for (const char* text : {"first", "second", "third"}) {
        json chat = {
            {"id", new_file_id()}, {"text", text}, {"display_name", "Hand"}, {"sent_at", 1.5}};
        peer.relay.post_message(code.session_id,
                                encrypt_control(keys.control_key, code.session_id, peer.id,
                                                {{"kind", "chat"}, {"payload", chat}}));
    }
    // Give Alice a poll cycle to fetch (and queue) the envelopes before the hello exists.
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(alice->events.of_type("chat").empty());
    peer.relay.post_message(code.session_id, peer.hello_with(pairing_key));

    ASSERT_TRUE(alice->events.wait_for([](auto& e) { return is_chat_with(e, "third"); }))
        << alice->events.dump();
    std::vector<std::string> order;
    for (auto& e : alice->events.all()) {
        if (e.type == "ready" || e.type == "chat") {
            order.push_back(e.type == "ready" ? "ready"
                                              : e.payload["message"]["text"].get<std::string>());
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"ready", "first", "second", "third"}));
    EXPECT_EQ(alice->events.of_type("ready")[0].payload["fingerprint"], keys.fingerprint);
}

TEST_F(SessionTest, ChatBeforePairingAndBlankChatAndCancelRequests) {
    auto alice = start_client(code, "Alice");
    alice->session->send_chat("too early");
    ASSERT_TRUE(
        alice->events.wait_for_text("error", "Pair with your peer before sending a message."));

    auto bob = start_client(code, "   ");
    ASSERT_TRUE(alice->events.wait_for_text("peer", "Peer identified as Peer."));
    ASSERT_TRUE(bob->events.wait_for_type("peer"));
    alice->session->send_chat(" \t ");
    alice->session->send_chat("real");
    ASSERT_TRUE(bob->events.wait_for([](auto& e) { return is_chat_with(e, "real"); }));

    alice->session->cancel_transfer("   ");
    alice->session->cancel_transfer(" some-id ");
    ASSERT_TRUE(alice->events.wait_for_text("log", "Cancel requested for the selected transfer."));
    EXPECT_THROW(alice->session->_raise_if_cancelled("some-id"), TransferCancelled);
    EXPECT_NO_THROW(alice->session->_raise_if_cancelled("other-id"));
    alice->session->_forget_cancelled("some-id");
    EXPECT_NO_THROW(alice->session->_raise_if_cancelled("some-id"));

    for (auto& s : started)
        s->stop();
    for (auto& s : started)
        ASSERT_TRUE(s->wait_for_threads(10));
    EXPECT_EQ(alice->events.of_type("chat_sent").size(), 1u) << alice->events.dump();
    EXPECT_EQ(bob->events.of_type("chat").size(), 1u);
    std::size_t cancel_logs = 0;
    for (auto& e : alice->events.of_type("log"))
        cancel_logs += e.text() == "Cancel requested for the selected transfer.";
    EXPECT_EQ(cancel_logs, 1u);
    EXPECT_THROW(alice->session->_raise_if_cancelled("other-id"), TransferCancelled);  // stopping
}

TEST_F(SessionTest, StopWakesAWaitingWorkerAndEndsThePollThread) {
    auto alice = start_client(code, "Alice");
    auto session = alice->session;
    std::atomic<bool> woke{false};
    session->_spawn([&woke](const std::shared_ptr<SecureSession>& self) {
        std::unique_lock lock(self->_file_complete_mutex);
        self->_file_complete_condition.wait_for(lock, 1800s, [&] {
            return self->is_stopping() || self->_file_complete_hashes.count("never");
        });
        woke = self->is_stopping();
    });
    std::this_thread::sleep_for(100ms);
    auto stopped_at = std::chrono::steady_clock::now();
    session->stop();
    ASSERT_TRUE(session->wait_for_threads(10));
    EXPECT_TRUE(woke);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
}

// Alice paired with a hand-driven peer, which then sends crafted secure messages.
class DispatchTest : public SessionTest {
  protected:
    void SetUp() override {
        alice = start_client(code, "Alice");
        json messages = peer.relay.get_messages(code.session_id, 0);
        ASSERT_FALSE(messages.empty());
        Bytes pairing_key = derive_pairing_key(code);
        keys = derive_session_keys(peer.key, pairing_key, code.session_id, peer.id, peer.public_key,
                                   alice->session->client_id(),
                                   messages[0]["public_key"].get<std::string>());
        peer.relay.post_message(code.session_id, peer.hello_with(pairing_key));
        ASSERT_TRUE(alice->events.wait_for_type("ready"));
    }
    void send(const std::string& kind, const json& payload) {
        peer.relay.post_message(code.session_id,
                                encrypt_control(keys.control_key, code.session_id, peer.id,
                                                {{"kind", kind}, {"payload", payload}}));
    }
    // Dispatch is in arrival order, so once this marker is logged everything before it is done.
    void sync(const std::string& name) {
        send(name, json::object());
        ASSERT_TRUE(alice->events.wait_for_text("log", "Received unknown secure message: " + name))
            << alice->events.dump();
    }
    HandPeer peer{relay.url(), code};
    SessionKeys keys;
    Client* alice = nullptr;
};

TEST_F(DispatchTest, IntroNamesThePeerAndSetsItsCapabilities) {
    send("intro", {{"display_name", ""}, {"capabilities", json::array({"file_chunk_ack", 5})}});
    ASSERT_TRUE(alice->events.wait_for_text("peer", "Peer identified as " + peer.id + "."));
    EXPECT_EQ(alice->session->peer_capabilities(), (std::set<std::string>{"file_chunk_ack", "5"}));
    EXPECT_FALSE(alice->session->_peer_supports_streaming());

    send("intro", {{"display_name", "Hand"}, {"capabilities", "streaming_files"}});
    ASSERT_TRUE(alice->events.wait_for_text("peer", "Peer identified as Hand."));
    EXPECT_EQ(alice->session->peer_capabilities(), (std::set<std::string>{"file_chunk_ack", "5"}));

    send("intro", {{"display_name", "Hand"}});
    sync("after-intro");
    EXPECT_TRUE(alice->session->peer_capabilities().empty());

    send("intro",
         {{"capabilities", json::array({"file_decline", "file_chunk_ack", "streaming_files",
                                        "file_final_hash", "direct_tcp_file_stream_v1"})}});
    sync("full-intro");
    EXPECT_TRUE(alice->session->_peer_supports_streaming());
    EXPECT_TRUE(alice->session->_peer_supports_final_hash());
    EXPECT_TRUE(alice->session->_peer_supports_direct_transfer());
}

TEST_F(DispatchTest, TransferRecordsReachTheirSharedState) {
    {
        std::lock_guard lock(alice->session->_chunk_ack_mutex);
        alice->session->_chunk_acks["TRACKED"];
    }
    send("file_chunk_ack", {{"file_id", "TRACKED"}, {"index", "3"}});
    send("file_chunk_ack", {{"file_id", "TRACKED"}, {"index", 4.7}});
    for (const json& bad : {json("x"), json(-1), json(nullptr)}) {
        send("file_chunk_ack", {{"file_id", "TRACKED"}, {"index", bad}});
    }
    send("file_chunk_ack", {{"file_id", "TRACKED"}});
    send("file_chunk_ack", {{"file_id", "UNTRACKED"}, {"index", 1}});
    send("file_complete", {{"file_id", "DONE"}, {"sha256", "ab12"}});
    send("file_complete", {{"file_id", "NOHASH"}, {"sha256", ""}});
    send("file_direct_failed", {{"file_id", "DIRECT"}, {"reason", "no route"}});
    send("file_declined", {{"file_id", "DECLINED"}, {"filename", "a.txt"}});
    send("file_offer", {{"file_id", "OFFER"}, {"filename", "b.txt"}});
    sync("after-records");

    auto& s = *alice->session;
    {
        std::lock_guard lock(s._chunk_ack_mutex);
        EXPECT_EQ(s._chunk_acks["TRACKED"], (std::set<std::int64_t>{3, 4}));
        EXPECT_FALSE(s._chunk_acks.count("UNTRACKED"));
    }
    {
        std::lock_guard lock(s._file_complete_mutex);
        EXPECT_EQ(s._file_complete_hashes, (std::map<std::string, std::string>{{"DONE", "ab12"}}));
    }
    {
        std::lock_guard lock(s._direct_failure_mutex);
        EXPECT_EQ(s._direct_failures, (std::set<std::string>{"DIRECT"}));
    }
    EXPECT_THROW(s._raise_if_cancelled("DECLINED"), TransferCancelled);
    EXPECT_TRUE(alice->events.wait_for_text("log", "Peer declined a file transfer.", 1s));
    auto offer = alice->events.wait_for_type("file_offer", 1s);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->payload["offer"]["filename"], "b.txt");
}

TEST_F(DispatchTest, AFailedDispatchIsAPollErrorAndTheSessionGoesOn) {
    send("intro", json::array({1, 2}));
    ASSERT_TRUE(alice->events.wait_for_text("error",
                                            "Secure message payload for intro was not an object."));
    json forged = encrypt_control(random_bytes(32), code.session_id, peer.id, {{"kind", "chat"}});
    peer.relay.post_message(code.session_id, forged);
    ASSERT_TRUE(alice->events.wait_for_text(
        "error", "Could not decrypt a peer message: Could not decrypt secure message."));
    send("chat", {{"text", "still fine"}});
    ASSERT_TRUE(alice->events.wait_for([](auto& e) { return is_chat_with(e, "still fine"); }));
}

TEST(SessionConstruction, RefusesAnInvalidRelayAddress) {
    try {
        SecureSession::create("ftp://relay.example", generate_pair_code(), "A", nullptr);
        FAIL() << "accepted";
    } catch (const RelayError& e) {
        EXPECT_STREQ(e.what(), "Invalid relay URL: ftp://relay.example");
    }
}

}  // namespace
}  // namespace maelstrand
