// Two (or three) real sessions meeting on the real relay process: pairing, peer lock,
// refusals, queued envelopes, chat, presence, a restarted peer re-joining, and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "session/session.h"
#include "session/session_core.h"
#include "tests/support/events.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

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
    Client* start_client(const PairCode& code, const std::string& name, SessionOptions options = {},
                         const std::string& url = "") {
        auto& client = clients.emplace_back(std::make_unique<Client>());
        client->session = SecureSession::create(url.empty() ? relay.url() : url, code, name,
                                                client->events.sink(), "", "", options);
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
    static std::size_t count_text(const EventLog& log, const std::string& type,
                                  const std::string& text) {
        std::size_t count = 0;
        for (const auto& e : log.of_type(type))
            count += e.text() == text;
        return count;
    }
    // Both sides paired and introduced to each other.
    static void wait_introduced(Client* a, Client* b) {
        ASSERT_TRUE(a->events.wait_for_type("peer") && b->events.wait_for_type("peer"))
            << a->events.dump() << b->events.dump();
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

constexpr double QUICK_HELLO_SECONDS = 1.0;
const std::string REFUSED = "Another peer tried to join this code and was ignored.";
const std::string LEFT = "The peer left: nothing heard from them for 3 seconds.";
const std::string BACK = "The peer is back.";

SessionOptions quick(std::set<std::string> capabilities = INTRO_CAPABILITIES) {
    SessionOptions options;
    options.capabilities = std::move(capabilities);
    options.hello_period_seconds = QUICK_HELLO_SECONDS;
    return options;
}

std::set<std::string> without_presence() {
    std::set<std::string> names = INTRO_CAPABILITIES;
    names.erase(PRESENCE_CAPABILITY);
    return names;
}

// The pair stays alive (both post their hellos), so a third client with the code is kept out
// for as long as it tries, and it is not fooled into pairing by their periodic hellos.
TEST_F(SessionTest, AThirdPeerOnTheSameCodeIsRefusedWhileTheChatGoesOn) {
    auto alice = start_client(code, "Alice", quick());
    auto bob = start_client(code, "Bob", quick());
    wait_introduced(alice, bob);
    auto mallory = start_client(code, "Mallory", quick());

    // Mallory posts a hello every period; five refusals span more than the silence that would
    // let a re-joining client in.
    ASSERT_TRUE(alice->events.wait_for(
        [&, seen = 0](const RecordedEvent& e) mutable {
            return e.type == "error" && e.text() == REFUSED && ++seen == 5;
        },
        30s))
        << alice->events.dump();
    ASSERT_TRUE(bob->events.wait_for_text("error", REFUSED)) << bob->events.dump();
    ASSERT_TRUE(mallory->events.wait_for_text(
        "log",
        "The other side of this code is still paired with an earlier client. It takes this one "
        "once that has been silent for 3 seconds."))
        << mallory->events.dump();

    alice->session->send_chat("still here");
    ASSERT_TRUE(bob->events.wait_for([](auto& e) { return is_chat_with(e, "still here"); }));
    EXPECT_EQ(bob->session->peer_id(), alice->session->client_id());
    EXPECT_EQ(alice->session->peer_id(), bob->session->client_id());
    EXPECT_EQ(alice->events.of_type("ready").size(), 1u);
    EXPECT_EQ(bob->events.of_type("ready").size(), 1u);
    EXPECT_TRUE(mallory->events.of_type("ready").empty()) << mallory->events.dump();
    EXPECT_FALSE(mallory->session->is_ready());
}

// Bob reaches the relay through a proxy that can cut him off. Cut off, he is one peer that
// left; back, he is back; his session ended, he left again. Bob, whose own polls failed
// meanwhile, never takes Alice for gone.
TEST_F(SessionTest, APeerThatGoesQuietIsReportedLeftOnceAndBackWhenItReturns) {
    std::atomic<bool> cut{false};
    test::FaultProxy proxy(relay.url(), [&](const test::Request&) {
        return cut ? test::Fault::drop : test::Fault::none;
    });
    auto alice = start_client(code, "Alice", quick());
    auto bob = start_client(code, "Bob", quick(), proxy.url());
    wait_introduced(alice, bob);

    cut = true;
    auto left = alice->events.wait_for_text("log", LEFT, 20s);
    ASSERT_TRUE(left) << alice->events.dump();
    cut = false;
    auto back = alice->events.wait_for_text("log", BACK, 20s);
    ASSERT_TRUE(back) << alice->events.dump();
    alice->session->send_chat("welcome back");
    ASSERT_TRUE(bob->events.wait_for([](auto& e) { return is_chat_with(e, "welcome back"); }));

    bob->session->stop();
    ASSERT_TRUE(bob->session->wait_for_threads(10));
    ASSERT_TRUE(alice->events.wait_for(
        [&, seen = 0](const RecordedEvent& e) mutable {
            return e.type == "log" && e.text() == LEFT && ++seen == 2;
        },
        20s))
        << alice->events.dump();
    std::vector<std::string> presence;
    for (const auto& e : alice->events.of_type("log")) {
        if (e.text() == LEFT || e.text() == BACK)
            presence.push_back(e.text());
    }
    EXPECT_EQ(presence, (std::vector<std::string>{LEFT, BACK, LEFT}));
    EXPECT_EQ(count_text(bob->events, "log", LEFT), 0u) << bob->events.dump();
    EXPECT_EQ(alice->events.of_type("ready").size(), 1u);
}

// A peer that announced no presence posts nothing while idle; its silence says nothing.
TEST_F(SessionTest, APeerWithoutPresenceIsNeverReportedLeft) {
    auto alice = start_client(code, "Alice", quick());
    auto bob = start_client(code, "Bob", quick(without_presence()));
    wait_introduced(alice, bob);
    EXPECT_EQ(alice->session->peer_capabilities(), without_presence());
    bob->session->stop();
    ASSERT_TRUE(bob->session->wait_for_threads(10));

    // Five of Alice's periodic hellos after Bob's end: well past the silence of a left peer.
    RelayClient watcher(relay.url());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::size_t hellos = 0;
    std::int64_t after = watcher.get_messages(code.session_id).back().at("seq").get<std::int64_t>();
    while (hellos < 5 && std::chrono::steady_clock::now() < deadline) {
        for (const auto& message : watcher.get_messages(code.session_id, after)) {
            after = message.at("seq").get<std::int64_t>();
            hellos += json_text(message, "type") == "hello" &&
                      json_text(message, "sender") == alice->session->client_id() &&
                      json_text(message, HELLO_PAIRED_WITH) == bob->session->client_id();
        }
        std::this_thread::sleep_for(200ms);  // the watcher's own poll pause
    }
    ASSERT_EQ(hellos, 5u);
    EXPECT_EQ(count_text(alice->events, "log", LEFT), 0u) << alice->events.dump();
}

struct RejoinCase {
    const char* name;
    std::set<std::string> restarted;  // what the restarted peer announces
};

class RejoinTest : public SessionTest, public ::testing::WithParamInterface<RejoinCase> {};

// The sender's program is restarted with the same code: a new session object, so a new client
// id and key. The waiting receiver takes it once the earlier one is silent: a new "ready" with
// the new fingerprint, the transfer it was in ended, and they chat.
TEST_P(RejoinTest, ARestartedPeerIsAcceptedByTheWaitingSideOnceTheEarlierOneIsSilent) {
    auto alice = start_client(code, "Alice", quick());
    auto bob = start_client(code, "Bob", quick(GetParam().restarted));
    wait_introduced(alice, bob);
    const std::string first_fingerprint = alice->events.of_type("ready")[0].payload["fingerprint"];
    // A download from the earlier Bob that waits for chunks which never come.
    json offer = {
        {"file_id", new_file_id()},      {"filename", "never.bin"}, {"size", 10}, {"chunks", 1},
        {"salt", b64e(new_file_salt())}, {"streaming", true}};
    test::TempDir dir;
    alice->session->download_offer(offer, dir.path());
    ASSERT_TRUE(alice->events.wait_for_text("log", "Waiting for chunk 1/1 to arrive."));

    bob->session->stop();
    ASSERT_TRUE(bob->session->wait_for_threads(10));
    auto again = start_client(code, "Bob again", quick(GetParam().restarted));

    auto rejoined = alice->events.wait_for(
        [&](const RecordedEvent& e) {
            return e.type == "ready" && e.payload["fingerprint"] != first_fingerprint;
        },
        30s);
    ASSERT_TRUE(rejoined) << alice->events.dump();
    EXPECT_EQ(rejoined->text(),
              "Securely paired with " + again->session->client_id() +
                  ". Fingerprint: " + rejoined->payload["fingerprint"].get<std::string>());
    auto again_ready = again->events.wait_for_type("ready");
    ASSERT_TRUE(again_ready) << again->events.dump();
    EXPECT_EQ(again_ready->payload["fingerprint"], rejoined->payload["fingerprint"]);
    ASSERT_TRUE(alice->events.wait_for_text(
        "log",
        "The peer re-joined from a new client (their program was restarted): compare the new "
        "fingerprint with them. Transfers with the earlier client were stopped."))
        << alice->events.dump();
    auto ended = alice->events.wait_for([&](const RecordedEvent& e) {
        return e.type == "cancelled" && e.payload["id"] == offer["file_id"];
    });
    EXPECT_TRUE(ended) << alice->events.dump();

    ASSERT_TRUE(alice->events.wait_for_text("peer", "Peer identified as Bob again."))
        << alice->events.dump();
    ASSERT_TRUE(again->events.wait_for_text("peer", "Peer identified as Alice."))
        << again->events.dump();
    EXPECT_EQ(alice->session->peer_capabilities(), GetParam().restarted);
    EXPECT_EQ(alice->session->peer_id(), again->session->client_id());
    alice->session->send_chat("hello again");
    again->session->send_chat("here I am");
    ASSERT_TRUE(again->events.wait_for([](auto& e) { return is_chat_with(e, "hello again"); }))
        << again->events.dump();
    ASSERT_TRUE(alice->events.wait_for([](auto& e) { return is_chat_with(e, "here I am"); }))
        << alice->events.dump();
    EXPECT_EQ(alice->events.of_type("ready").size(), 2u) << alice->events.dump();
    EXPECT_EQ(again->events.of_type("ready").size(), 1u) << again->events.dump();
}

INSTANTIATE_TEST_SUITE_P(Peers, RejoinTest,
                         ::testing::Values(RejoinCase{"WithPresence", INTRO_CAPABILITIES},
                                           RejoinCase{"WithoutPresence", without_presence()}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bob is cut off long enough for a new client of his code to take his place. When he is back,
// Alice's hellos tell him she is paired with someone else, and he takes her for gone instead of
// talking into the void; she keeps the new peer.
TEST_F(SessionTest, APeerThatWasReplacedLearnsItOnItsReturn) {
    std::atomic<bool> cut{false};
    test::FaultProxy proxy(relay.url(), [&](const test::Request&) {
        return cut ? test::Fault::drop : test::Fault::none;
    });
    auto alice = start_client(code, "Alice", quick());
    auto bob = start_client(code, "Bob", quick(), proxy.url());
    wait_introduced(alice, bob);
    cut = true;
    auto other = start_client(code, "Other", quick());
    ASSERT_TRUE(alice->events.wait_for(
        [&, seen = 0](const RecordedEvent& e) mutable { return e.type == "ready" && ++seen == 2; },
        30s))
        << alice->events.dump();
    ASSERT_TRUE(other->events.wait_for_type("peer")) << other->events.dump();

    cut = false;
    ASSERT_TRUE(bob->events.wait_for_text("error",
                                          "The peer is now paired with another client of this "
                                          "code; this session no longer reaches them.",
                                          20s))
        << bob->events.dump();
    ASSERT_TRUE(bob->events.wait_for_text("log", LEFT, 20s)) << bob->events.dump();
    ASSERT_TRUE(alice->events.wait_for_text("error", REFUSED)) << alice->events.dump();
    EXPECT_EQ(alice->session->peer_id(), other->session->client_id());
    EXPECT_EQ(bob->events.of_type("ready").size(), 1u);
}

// A side that announces no presence keeps the peer it accepted for the life of the session.
TEST_F(SessionTest, ASideWithoutPresenceKeepsItsPeerForLife) {
    auto alice = start_client(code, "Alice", quick(without_presence()));
    auto bob = start_client(code, "Bob", quick());
    wait_introduced(alice, bob);
    bob->session->stop();
    ASSERT_TRUE(bob->session->wait_for_threads(10));
    auto again = start_client(code, "Bob again", quick());
    ASSERT_TRUE(alice->events.wait_for(
        [&, seen = 0](const RecordedEvent& e) mutable {
            return e.type == "error" && e.text() == REFUSED && ++seen == 5;
        },
        30s))
        << alice->events.dump();
    EXPECT_EQ(alice->events.of_type("ready").size(), 1u);
    EXPECT_EQ(alice->session->peer_id(), bob->session->client_id());
    EXPECT_FALSE(again->session->is_ready());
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

// A peer that re-keys in the middle of a download may still post what it sealed before (here
// the final hash); that opens under the keys of before for a while, so the download ends.
TEST_F(SessionTest, APeerThatReKeysDuringADownloadStillFinishesIt) {
    auto alice = start_client(code, "Alice");
    test::TempDir downloads;
    HandPeer peer(relay.url(), code);
    json messages = peer.relay.get_messages(code.session_id, 0);
    ASSERT_FALSE(messages.empty());
    const std::string alice_key = messages[0]["public_key"];
    const Bytes pairing_key = derive_pairing_key(code);
    SessionKeys keys = derive_session_keys(peer.key, pairing_key, code.session_id, peer.id,
                                           peer.public_key, alice->session->client_id(), alice_key);
    auto seal = [&](const SessionKeys& with, const std::string& kind, const json& payload) {
        return encrypt_control(with.control_key, code.session_id, peer.id,
                               {{"kind", kind}, {"payload", payload}});
    };
    peer.relay.post_message(code.session_id, peer.hello_with(pairing_key));
    ASSERT_TRUE(alice->events.wait_for_type("ready")) << alice->events.dump();
    peer.relay.post_message(
        code.session_id,
        seal(keys, "intro",
             {{"display_name", "Hand"},
              {"client_id", peer.id},
              {"capabilities",
               {"file_chunk_ack", "file_decline", "file_final_hash", "streaming_files"}},
              {"sent_at", unix_now()}}));
    ASSERT_TRUE(alice->events.wait_for_type("peer")) << alice->events.dump();

    // 45 MiB offered with the hash to come, and the first half of its chunks.
    const std::int64_t chunk_size = 1024 * 1024;
    FileDescription file{new_file_id(), "rekey.bin",    45 * chunk_size, 45,
                         chunk_size,    new_file_salt()};
    std::string content(static_cast<std::size_t>(file.size), '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 131) ^ (i >> 12));
    const Bytes file_key = derive_file_key(keys.master_key, file.file_id, file.salt);
    auto upload = [&](std::int64_t index) {
        const auto* data =
            reinterpret_cast<const std::uint8_t*>(content.data()) + index * chunk_size;
        peer.relay.upload_chunk(
            code.session_id, file.file_id, index,
            encrypt_chunk(file_key, code.session_id, file.file_id, index, file.chunks, data,
                          static_cast<std::size_t>(chunk_size)));
    };
    peer.relay.post_message(
        code.session_id,
        seal(keys, "file_offer", streaming_offer_record(file, std::nullopt, json(), unix_now())));
    auto offered = alice->events.wait_for_type("file_offer");
    ASSERT_TRUE(offered) << alice->events.dump();
    alice->session->download_offer(offered->payload["offer"], downloads.path());
    for (std::int64_t index = 0; index < 20; ++index)
        upload(index);

    // The re-key: a new key pair under the same client id. What the peer had sealed before
    // goes out after the new hello.
    PrivateKey new_key = create_private_key();
    const std::string new_public_key = public_key_b64(new_key);
    peer.relay.post_message(code.session_id,
                            make_hello(pairing_key, code.session_id, peer.id, new_public_key));
    const SessionKeys new_keys =
        derive_session_keys(new_key, pairing_key, code.session_id, peer.id, new_public_key,
                            alice->session->client_id(), alice_key);
    ASSERT_TRUE(alice->events.wait_for(
        [&](const RecordedEvent& e) {
            return e.type == "ready" && e.payload["fingerprint"] == new_keys.fingerprint;
        },
        20s))
        << alice->events.dump();
    for (std::int64_t index = 20; index < file.chunks; ++index)
        upload(index);
    Sha256 digest;
    digest.update(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    peer.relay.post_message(
        code.session_id,
        seal(keys, "file_complete", file_complete_record(file.file_id, digest.finish_hex(), 1.5)));

    auto done = alice->events.wait_for(
        [&](const RecordedEvent& e) {
            return (e.type == "received" || e.type == "error" || e.type == "cancelled") &&
                   json_text(e.payload, "id") == file.file_id;
        },
        60s);
    ASSERT_TRUE(done) << alice->events.dump();
    EXPECT_EQ(done->type, "received") << alice->events.dump();
    EXPECT_EQ(test::read_whole_file(done->payload["path"].get<std::string>()), content);
    for (const auto& e : alice->events.of_type("error"))
        ADD_FAILURE() << e.text();
}

// Anyone who knows the session id can post before pairing; what the session holds for its peer
// until then is bounded, the oldest envelopes dropped first.
TEST_F(SessionTest, WhatIsHeldBeforePairingIsBoundedAndKeepsTheNewest) {
    auto alice = start_client(code, "Alice");
    HandPeer peer(relay.url(), code);
    json messages = peer.relay.get_messages(code.session_id, 0);
    ASSERT_FALSE(messages.empty());
    Bytes pairing_key = derive_pairing_key(code);
    SessionKeys keys = derive_session_keys(peer.key, pairing_key, code.session_id, peer.id,
                                           peer.public_key, alice->session->client_id(),
                                           messages[0]["public_key"].get<std::string>());
    const int posted = static_cast<int>(MAX_PENDING_SECURE_MESSAGES) + 100;
    for (int i = 0; i < posted; ++i) {
        json chat = {{"id", new_file_id()},
                     {"text", "line " + std::to_string(i)},
                     {"display_name", "Hand"},
                     {"sent_at", 1.5}};
        peer.relay.post_message(code.session_id,
                                encrypt_control(keys.control_key, code.session_id, peer.id,
                                                {{"kind", "chat"}, {"payload", chat}}));
    }
    // Every envelope is fetched (and held) before the hello exists.
    std::this_thread::sleep_for(2500ms);
    peer.relay.post_message(code.session_id, peer.hello_with(pairing_key));
    const std::string last = "line " + std::to_string(posted - 1);
    ASSERT_TRUE(alice->events.wait_for([&](auto& e) { return is_chat_with(e, last); }, 20s));
    auto chats = alice->events.of_type("chat");
    ASSERT_EQ(chats.size(), MAX_PENDING_SECURE_MESSAGES);
    EXPECT_EQ(chats.front().payload["message"]["text"], "line 100");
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
}

// Lines sent back to back, from both sides at once, arrive complete, once each and in the order
// they were sent; each side reports its own lines as sent in that order too.
TEST_F(SessionTest, HundredsOfLinesSentBackToBackArriveOnceEachAndInOrder) {
    auto alice = start_client(code, "Alice");
    auto bob = start_client(code, "Bob");
    ASSERT_TRUE(alice->events.wait_for_type("peer") && bob->events.wait_for_type("peer"));
    constexpr int LINES = 300;
    std::vector<std::string> from_alice, from_bob;
    for (int i = 0; i < LINES; ++i) {
        from_alice.push_back("a" + std::to_string(i));
        from_bob.push_back("b" + std::to_string(i));
    }
    std::thread bob_side([&] {
        for (const auto& text : from_bob)
            bob->session->send_chat(text);
    });
    for (const auto& text : from_alice)
        alice->session->send_chat(text);
    bob_side.join();

    auto texts_of = [](const EventLog& log, const std::string& type) {
        std::vector<std::string> texts;
        for (const auto& e : log.of_type(type))
            texts.push_back(e.payload["message"]["text"].get<std::string>());
        return texts;
    };
    ASSERT_TRUE(
        bob->events.wait_for([&](auto& e) { return is_chat_with(e, from_alice.back()); }, 60s))
        << bob->events.dump();
    ASSERT_TRUE(
        alice->events.wait_for([&](auto& e) { return is_chat_with(e, from_bob.back()); }, 60s))
        << alice->events.dump();
    // The last line's "chat_sent" comes after its post, and its arrival proves that post.
    ASSERT_TRUE(alice->events.wait_for([&](auto& e) {
        return e.type == "chat_sent" && e.payload["message"]["text"] == from_alice.back();
    }));
    ASSERT_TRUE(bob->events.wait_for([&](auto& e) {
        return e.type == "chat_sent" && e.payload["message"]["text"] == from_bob.back();
    }));
    for (auto* side : {alice, bob}) {
        SCOPED_TRACE(side == alice ? "alice" : "bob");
        const auto& own = side == alice ? from_alice : from_bob;
        const auto& peers = side == alice ? from_bob : from_alice;
        EXPECT_EQ(texts_of(side->events, "chat_sent"), own);
        EXPECT_EQ(texts_of(side->events, "chat"), peers);
        EXPECT_TRUE(side->events.of_type("error").empty()) << side->events.dump();
    }
}

// The session's end, as an owner without a loop of its own meets it: stop() returns at once,
// and "stopped" follows exactly once, after everything else, when the threads are gone.
TEST_F(SessionTest, StopEndsWithOneStoppedEventAfterTheThreadsLetGo) {
    auto alice = start_client(code, "Alice");
    auto bob = start_client(code, "Bob");
    ASSERT_TRUE(alice->events.wait_for_type("peer") && bob->events.wait_for_type("peer"));
    // A download that waits for chunks that never come keeps a worker busy until the stop.
    json offer = {
        {"file_id", new_file_id()},      {"filename", "never.bin"}, {"size", 10}, {"chunks", 1},
        {"salt", b64e(new_file_salt())}, {"streaming", true}};
    test::TempDir dir;
    alice->session->download_offer(offer, dir.path());
    ASSERT_TRUE(alice->events.wait_for_text("log", "Waiting for chunk 1/1 to arrive."));
    const auto asked = std::chrono::steady_clock::now();
    alice->session->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms) << "stop() waited";
    ASSERT_TRUE(alice->events.wait_for_type("stopped", 10s)) << alice->events.dump();
    EXPECT_TRUE(alice->session->wait_for_threads(1));
    alice->session->stop();
    alice->session->send_chat("after the end");
    alice->session->download_offer(offer, dir.path());
    EXPECT_TRUE(alice->session->wait_for_threads(1));
    auto all = alice->events.all();
    EXPECT_EQ(alice->events.of_type("stopped").size(), 1u);
    EXPECT_EQ(all.back().type, "stopped") << alice->events.dump();
    auto cancelled = alice->events.of_type("cancelled");
    ASSERT_EQ(cancelled.size(), 1u) << alice->events.dump();
    EXPECT_EQ(cancelled[0].payload["id"], offer["file_id"]);
    EXPECT_EQ(cancelled[0].payload["phase"], "cancelled");
}

TEST_F(SessionTest, AFailedAsyncStartIsOneFatalErrorEvent) {
    EventLog events;
    auto session = SecureSession::create("http://127.0.0.1:9", code, "A", events.sink());
    session->start_async();
    auto failed = events.wait_for_type("error", 30s);
    ASSERT_TRUE(failed) << events.dump();
    EXPECT_EQ(failed->payload["fatal"], true);
    EXPECT_EQ(failed->text().rfind("Could not reach relay at http://127.0.0.1:9", 0), 0u)
        << failed->text();
    session->stop();
    ASSERT_TRUE(events.wait_for_type("stopped", 10s));
    EXPECT_EQ(events.all().size(), 2u) << events.dump();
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

    send("intro", {{"display_name", "Hand"}, {"capabilities", "streaming_files"}});
    ASSERT_TRUE(alice->events.wait_for_text("peer", "Peer identified as Hand."));
    EXPECT_EQ(alice->session->peer_capabilities(), (std::set<std::string>{"file_chunk_ack", "5"}));

    send("intro", {{"display_name", "Hand"}});
    sync("after-intro");
    EXPECT_TRUE(alice->session->peer_capabilities().empty());

    send("intro", {{"capabilities",
                    json::array({"file_decline", "file_chunk_ack", "streaming_files",
                                 "file_final_hash", "direct_tcp_file_stream_v1", "file_receipt_v1",
                                 "file_cancel_v1", "file_resume_v1", "presence_v1"})}});
    sync("full-intro");
    EXPECT_EQ(alice->session->peer_capabilities(), INTRO_CAPABILITIES);
}

// A final hash announced before anybody waits for it stays and serves the later download at
// once; one without a hash is dropped; a decline cancels; an offer is handed on with its id and
// a name that shows what it is.
TEST_F(DispatchTest, TransferRecordsReachTheTransfersTheyAreFor) {
    const std::string content = "announced early";
    const std::string id = new_file_id();
    const Bytes salt = new_file_salt();
    const Bytes file_key = derive_file_key(keys.master_key, id, salt);
    peer.relay.upload_chunk(code.session_id, id, 0,
                            encrypt_chunk(file_key, code.session_id, id, 0, 1, to_bytes(content)));
    send("file_complete", {{"file_id", "NOHASH"}, {"sha256", ""}});
    send("file_complete", {{"file_id", id}, {"sha256", hex_lower(sha256(to_bytes(content)))}});
    send("file_declined", {{"file_id", "DECLINED"}, {"filename", "a.txt"}});
    send("file_offer", {{"file_id", "OFFER"}, {"filename", "b\xE2\x80\xAEtxt.exe"}});
    sync("after-records");
    EXPECT_TRUE(
        alice->events.wait_for_text("log", "Cancel requested for the selected transfer.", 1s));
    EXPECT_TRUE(alice->events.wait_for_text("log", "Peer declined a file transfer.", 1s));
    auto offer = alice->events.wait_for_type("file_offer", 1s);
    ASSERT_TRUE(offer);
    // Shown as it would be saved: a right-to-left override cannot disguise the extension.
    EXPECT_EQ(offer->payload["offer"]["filename"], "b_txt.exe");
    EXPECT_EQ(offer->payload["id"], "OFFER");
    EXPECT_EQ(offer->payload["phase"], "offered");

    test::TempDir dir;
    json announced = {{"file_id", id},         {"filename", "early.txt"}, {"size", content.size()},
                      {"chunks", 1},           {"salt", b64e(salt)},      {"streaming", true},
                      {"sha256_pending", true}};
    alice->session->download_offer(announced, dir.path());
    auto done = alice->events.wait_for(
        [&](const RecordedEvent& e) { return e.type == "received" || e.type == "error"; }, 20s);
    ASSERT_TRUE(done) << alice->events.dump();
    EXPECT_EQ(done->type, "received") << done->payload.dump();
    EXPECT_EQ(done->payload["phase"], "done");
}

// The relay may store a post twice when a kept-alive connection died under it; the copy, which
// carries the same nonce, is dropped without a word.
TEST_F(DispatchTest, ASecondCopyOfAnEnvelopeIsDropped) {
    json envelope = encrypt_control(keys.control_key, code.session_id, peer.id,
                                    {{"kind", "chat"}, {"payload", {{"text", "once"}}}});
    peer.relay.post_message(code.session_id, envelope);
    peer.relay.post_message(code.session_id, envelope);
    sync("after-copies");
    std::size_t seen = 0;
    for (const auto& e : alice->events.of_type("chat"))
        seen += is_chat_with(e, "once");
    EXPECT_EQ(seen, 1u) << alice->events.dump();
    EXPECT_TRUE(alice->events.of_type("error").empty()) << alice->events.dump();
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
