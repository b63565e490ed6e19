// File transfers between two real sessions through the real relay process: every sender mode
// end to end, the relay window, decline and cancel on both sides, stop, resume after a relay
// outage, and the receiver's failures (hash mismatch, chunks that fail authentication, offers
// with a hostile file id). The receiving client announces no direct path, so that every file
// here travels through the relay.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "session/relay_download.h"
#include "session/session.h"
#include "session/session_core.h"
#include "tests/support/events.h"
#include "tests/support/files.h"
#include "tests/support/offline_context.h"
#include "tests/support/pair_fixture.h"
#include "tests/support/pairing.h"
#include "tests/support/process.h"
#include "tests/support/transfer_runs.h"
#include "tests/support/transfers.h"

namespace maelstrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::coalescing_mismatch;
using test::count_finals;
using test::EventLog;
using test::file_sha256;
using test::is_final_transfer_event;
using test::make_file;
using test::MiB;
using test::RecordedEvent;
using test::transfer_texts;

// Compared whole with the sender's log lines, so this text has to match the session's wording
// exactly.
const std::string WINDOW_WAIT =
    "Waiting for receiver cleanup before uploading more chunks to the relay.";

// The text of the last "transfer" event of `id` before the first event that `until` matches.
std::string last_progress_before(const EventLog& log, const std::string& id,
                                 const std::function<bool(const RecordedEvent&)>& until) {
    // Stays empty when the transfer showed no progress before the matching event, or when the log
    // has none of its events.
    std::string last;
    for (const auto& e : log.all()) {
        // Tested before the event is considered, so the matching event itself can never be the
        // answer. If nothing matches, the whole log is searched and the latest progress wins.
        if (until(e))
            break;
        if (e.type == "transfer" && json_text(e.payload, "id") == id)
            last = e.text();
    }
    return last;
}

// Posts a secure record as `client` would, straight to the relay: a hand-made message under the
// client's keys and id.
void post_as(test::TestClient& client, const std::string& relay_url, const std::string& kind,
             const json& payload) {
    // Needs a paired client, since value() throws when there are no keys yet. The record goes out
    // through a relay client of its own, so the session whose name it carries takes no part in
    // sending it.
    const SessionKeys keys = client.session->keys().value();
    const std::string& session_id = client.session->pair_code().session_id;
    RelayClient(relay_url).post_message(
        session_id, encrypt_control(keys.control_key, session_id, client.session->client_id(),
                                    {{"kind", kind}, {"payload", payload}}));
}

// Whether the relay holds the chunk (asked without taking it away).
bool chunk_stored(RelayClient& relay, const std::string& session_id, const std::string& file_id,
                  std::int64_t index) {
    try {
        relay.download_chunk(session_id, file_id, index, true);
        return true;
    } catch (const RelayError& error) {
        // Only 404 means that the chunk is absent. Other errors, such as a relay that cannot be
        // reached, are passed on, since reading them as "not stored" would let the cleanup checks
        // succeed for the wrong reason.
        if (error.status() == 404)
            return false;
        throw;
    }
}

// A sender driven by hand through a paired session: crafted offers and chunks, some tampered.
struct HandFile {
    // The sender must already be paired, because the file key is derived from its master key right
    // here. Only a reference to the session is kept, so the session has to outlive this object.
    HandFile(SecureSession& sender, const std::string& relay_url, std::string content,
             std::int64_t chunk_size, std::string filename = "hand.bin")
        : sender(sender),
          relay(relay_url),
          content(std::move(content)),
          filename(std::move(filename)),
          chunk_size(chunk_size),
          key(derive_file_key(sender.keys()->master_key, id, salt)) {}

    // Rounds up, so that a partial last chunk counts: 1500 bytes in chunks of 1000 give (1500 +
    // 999) / 1000 = 2. An empty file still has one chunk, by the lower bound of 1.
    std::int64_t chunks() const {
        auto size = static_cast<std::int64_t>(content.size());
        return std::max<std::int64_t>(1, (size + chunk_size - 1) / chunk_size);
    }
    std::string sha256() const { return hex_lower(maelstrand::sha256(to_bytes(content))); }
    // Repeated calls describe the same transfer, since id, salt and content stay fixed; only the
    // time is taken anew. Without the hash, the receiver has to wait for it after the last chunk.
    // Tests also use the result as a base and overwrite single fields to build offers that lie.
    json offer(bool with_hash = true) const {
        FileDescription file{id,       filename,   static_cast<std::int64_t>(content.size()),
                             chunks(), chunk_size, salt};
        return streaming_offer_record(file, with_hash ? std::optional(sha256()) : std::nullopt,
                                      nullptr, unix_now());
    }
    // The last chunk may be short: with 1500 bytes and a chunk size of 1000, index 1 takes the 500
    // that remain. The session, file id, index and chunk count all go into the encryption, so they
    // must agree with the offer. Chunks may be uploaded in any order, or left out to keep the
    // receiver waiting.
    void upload(std::int64_t index, bool tamper = false) {
        Bytes plaintext =
            to_bytes(std::string_view(content).substr(index * chunk_size, chunk_size));
        Bytes encrypted =
            encrypt_chunk(key, sender.pair_code().session_id, id, index, chunks(), plaintext);
        // Flipping one bit in the middle keeps the length right, so the damage shows only when the
        // receiver authenticates the chunk.
        if (tamper)
            encrypted[encrypted.size() / 2] ^= 1;
        relay.upload_chunk(sender.pair_code().session_id, id, index, encrypted);
    }

    SecureSession& sender;
    RelayClient relay;
    std::string content;
    std::string filename;
    std::int64_t chunk_size;
    // Members are initialised in the order of their declaration, whatever the constructor's list
    // says. The id and the salt must therefore stay above the key, which is derived from both;
    // moving the key up would derive it from objects that do not exist yet.
    std::string id = new_file_id();
    Bytes salt = new_file_salt();
    Bytes key;
};

// Common ground of the transfer tests: alice sends, bob receives, and both talk to one relay
// process that a test can also probe, kill or restart. A test first calls pair(), then either
// sends real files through alice's session or crafts them with HandFile, and judges the outcome by
// both event logs, the download folder and the chunks left on the relay.
class RelayTransferTest : public test::PairFixture {
  protected:
    explicit RelayTransferTest(std::vector<std::string> relay_args = {})
        : PairFixture(std::move(relay_args)) {}

    test::PairedClients& pair(SessionOptions alice = {},
                              SessionOptions bob = test::relay_only_options()) {
        return start_pair(alice, bob);
    }

    // Waits for the receiver's final event of `id`.
    std::optional<RecordedEvent> wait_for_download(const std::string& id,
                                                   std::chrono::milliseconds timeout = 120s) {
        // A final event may be a success, a cancel or an error, so callers check its type or text
        // as well.
        return bob().events.wait_for(
            [&](const RecordedEvent& e) { return is_final_transfer_event(e, id); }, timeout);
    }

    // The receiver accepts one offer of 2000 bytes for each chunk size, in order, whose chunks
    // never come: a running download waits for its first. Returns once each has shown its
    // first step.
    std::vector<std::unique_ptr<HandFile>> accept_files_without_chunks(
        const std::vector<std::int64_t>& chunk_sizes, const std::string& name) {
        // The files are held by pointer so that they stay where they are while the vector grows
        // and after it is returned.
        std::vector<std::unique_ptr<HandFile>> files;
        for (std::int64_t chunk_size : chunk_sizes) {
            // The number in the name is the count before this file is added, so the names run from
            // 0: slot0.bin, slot1.bin and so on.
            files.push_back(std::make_unique<HandFile>(
                *alice().session, relay.url(), std::string(2000, 'q'), chunk_size,
                name + std::to_string(files.size()) + ".bin"));
            bob().session->download_offer(files.back()->offer(), downloads.path());
        }
        // Either first step will do here, a started download or one that waits its turn. Waiting
        // for every file before returning lets the callers read the steps without racing the
        // receiver.
        for (const auto& file : files) {
            EXPECT_TRUE(bob().events.wait_for([&](const RecordedEvent& e) {
                return e.type == "transfer" && json_text(e.payload, "id") == file->id;
            })) << file->filename;
        }
        return files;
    }

    // The steps of the receiver's transfer events of `id`, in order.
    std::vector<std::string> receive_steps(const std::string& id) {
        // Events of other types are left out, the final ones among them, so the last entry is the
        // latest step shown while the transfer was still open.
        std::vector<std::string> steps;
        for (const auto& e : bob().events.all()) {
            if (e.type == "transfer" && json_text(e.payload, "id") == id)
                steps.push_back(json_text(e.payload, "step"));
        }
        return steps;
    }
};

// ---- Every sender mode, end to end ----

enum class Mode { legacy, hash_first, hash_last };

// The test never asks for a mode directly. The receiver's capabilities lead the sender to it: none
// give the legacy form, the streaming set gives a hash sent with the offer, and the relay-only set
// gives a hash sent at the end. The name becomes part of the test's name and so must be unique in
// the suite.
struct ModeCase {
    Mode mode;
    const char* name;
    std::set<std::string> receiver_capabilities;
    std::vector<std::string> relay_args = {};
};

// A relay that cannot wait must serve every mode as well, with the same events.
const std::vector<std::string> RELAY_WITHOUT_WAITING = {"--no-wait"};

// Works out from mode and file size what each side should report, then compares that with the real
// logs. GoogleTest sets the parameter before it constructs the fixture, which is why the
// constructor can already pass the relay's arguments on.
class TransferModeTest : public RelayTransferTest, public ::testing::WithParamInterface<ModeCase> {
  protected:
    TransferModeTest() : RelayTransferTest(GetParam().relay_args) {}

    // What the sender reports, in order, for a file of `size` bytes in this mode.
    std::vector<std::string> expected_send_texts(const std::string& name, std::int64_t size) {
        // For 60 MiB the chunks are 2 MiB, so there are 30, and after the third the progress is 6
        // of 60 MiB, or 10%. The smaller of the file size and the chunk total is used, since a
        // short last chunk would otherwise count as more than the file holds.
        std::int64_t chunk = choose_chunk_size(size);
        std::int64_t chunks = std::max<std::int64_t>(1, (size + chunk - 1) / chunk);
        auto percent_after = [&](std::int64_t pieces) {
            return std::to_string(_transfer_percent(std::min(size, pieces * chunk), size)) + "%";
        };
        std::vector<std::string> texts;
        Mode mode = GetParam().mode;
        texts.push_back(mode == Mode::legacy ? "Encrypting and uploading " + name + "."
                                             : "Preparing " + name + ".");
        if (mode == Mode::hash_first) {
            // Unlike the upload loop below, this one has no minimum of one round. An empty file
            // has nothing to hash and gives no preparing percentage, while its one empty chunk is
            // still uploaded and reported.
            for (std::int64_t i = 1; i <= (size + chunk - 1) / chunk; ++i) {
                texts.push_back("Preparing " + name + ": " + percent_after(i));
            }
        }
        std::string verb = mode == Mode::legacy ? "Uploaded " : "Streamed ";
        for (std::int64_t i = 1; i <= chunks; ++i)
            texts.push_back(verb + name + ": " + percent_after(i));
        texts.push_back("Sent " + name + ".");
        return texts;
    }

    std::vector<std::string> expected_receive_texts(const std::string& name, std::int64_t size,
                                                    const std::string& path) {
        // The receiver's reports are the same in every mode, so the mode plays no part here. The
        // path is passed in because the receiver picks the final name.
        std::int64_t chunk = choose_chunk_size(size);
        std::int64_t chunks = std::max<std::int64_t>(1, (size + chunk - 1) / chunk);
        std::vector<std::string> texts = {"Downloading " + name + "."};
        for (std::int64_t i = 1; i <= chunks; ++i) {
            texts.push_back("Downloaded " + name + ": " +
                            std::to_string(_transfer_percent(std::min(size, i * chunk), size)) +
                            "%");
        }
        texts.push_back("Received " + name + " -> " + path);
        return texts;
    }

    void check_offer_form(const json& offer, const std::string& source_hash) {
        // Besides the fields that must be there, the absent ones matter: a legacy offer must not
        // mention streaming, and a hash is either given or announced for later, never both.
        switch (GetParam().mode) {
            case Mode::legacy:
                EXPECT_FALSE(offer.contains("streaming"));
                EXPECT_EQ(offer["sha256"], source_hash);
                break;
            case Mode::hash_first:
                EXPECT_EQ(offer["streaming"], true);
                EXPECT_EQ(offer["sha256"], source_hash);
                EXPECT_FALSE(offer.contains("sha256_pending"));
                break;
            case Mode::hash_last:
                EXPECT_EQ(offer["streaming"], true);
                EXPECT_EQ(offer["sha256_pending"], true);
                EXPECT_FALSE(offer.contains("sha256"));
                break;
        }
    }
};

TEST_P(TransferModeTest, FilesArriveIntactWithTheEventsOfTheirMode) {
    SessionOptions receiver;
    receiver.capabilities = GetParam().receiver_capabilities;
    pair({}, receiver);
    std::vector<std::string> ids;
    // An empty file, a single byte, one of 2 MiB and one of many chunks, sent one after another
    // through the same pair of sessions, so that whatever a transfer leaves behind would disturb
    // the next.
    for (std::int64_t size : {std::int64_t{0}, std::int64_t{1}, 2 * MiB, 60 * MiB}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string name = "size-" + std::to_string(size) + ".bin";
        fs::path source = sources / name;
        make_file(source, size, static_cast<unsigned>(size) + 1);
        const std::string source_hash = file_sha256(source);

        const std::string sent_id = alice().session->send_file(source);
        // Looked up by name and not by id, so that the comparison with the id returned by
        // send_file is a real check.
        auto offered = bob().events.wait_for(
            [&](const RecordedEvent& e) {
                return e.type == "file_offer" && json_text(e.payload["offer"], "filename") == name;
            },
            120s);
        ASSERT_TRUE(offered) << alice().events.dump();
        json offer = offered->payload["offer"];
        const std::string id = offer["file_id"];
        EXPECT_EQ(id, sent_id);
        ids.push_back(id);
        EXPECT_EQ(offer["size"], size);
        check_offer_form(offer, source_hash);

        bob().session->download_offer(offer, downloads.path());
        auto done = wait_for_download(id, 300s);
        ASSERT_TRUE(done) << bob().events.dump();
        // The wait above also ends on an error or a cancel, and the path read below exists only
        // for a received file.
        ASSERT_EQ(done->type, "received") << done->payload.dump();
        auto sent =
            alice().events.wait_for([&](auto& e) { return is_final_transfer_event(e, id); }, 300s);
        ASSERT_TRUE(sent) << alice().events.dump();
        EXPECT_EQ(sent->text(), "Sent " + name + ".");
        EXPECT_EQ(sent->payload["bytes_done"], size);
        EXPECT_EQ(sent->payload["percent"], 100);

        const std::string path = done->payload["path"];
        EXPECT_EQ(fs::path(path), downloads / name);
        EXPECT_EQ(file_sha256(path), source_hash);
        EXPECT_FALSE(fs::exists(_partial_path(downloads.path(), name, id)));
        // Progress events may be merged when they come quickly, so the lists are not compared for
        // equality. The helper returns an empty text when the events fit the expected sequence.
        EXPECT_EQ(coalescing_mismatch(transfer_texts(alice().events, id),
                                      expected_send_texts(name, size)),
                  "");
        EXPECT_EQ(coalescing_mismatch(transfer_texts(bob().events, id),
                                      expected_receive_texts(name, size, path)),
                  "");
    }
    // The sessions are stopped before the final events are counted, so that a late second one
    // could not slip in after the count.
    ASSERT_TRUE(pair_->stop());
    for (const auto& id : ids) {
        EXPECT_EQ(count_finals(alice().events, id), 1u) << id;
        EXPECT_EQ(count_finals(bob().events, id), 1u) << id;
    }
    EXPECT_TRUE(alice().events.of_type("error").empty()) << alice().events.dump();
    EXPECT_TRUE(bob().events.of_type("error").empty()) << bob().events.dump();
}

// The three modes, each with a relay that can hold a request open and with one started with
// --no-wait. The expectations depend on the mode alone, so both relays have to produce the same
// events.
INSTANTIATE_TEST_SUITE_P(
    SenderModes, TransferModeTest,
    ::testing::Values(
        ModeCase{Mode::legacy, "Legacy", {}},
        ModeCase{Mode::hash_first, "StreamingHashFirst", STREAMING_CAPABILITIES},
        ModeCase{Mode::hash_last, "StreamingHashLast", test::relay_only_options().capabilities},
        ModeCase{Mode::legacy, "LegacyRelayWithoutWaiting", {}, RELAY_WITHOUT_WAITING},
        ModeCase{Mode::hash_first, "StreamingHashFirstRelayWithoutWaiting", STREAMING_CAPABILITIES,
                 RELAY_WITHOUT_WAITING},
        ModeCase{Mode::hash_last, "StreamingHashLastRelayWithoutWaiting",
                 test::relay_only_options().capabilities, RELAY_WITHOUT_WAITING}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The relay window ----

TEST_F(RelayTransferTest, TheWindowHoldsThirtyTwoChunksAndEachAcknowledgementFreesOnePlace) {
    pair();
    fs::path source = sources / "window.bin";
    make_file(source, 40 * MiB, 7);  // 40 chunks of 1 MiB
    const std::string id = alice().session->send_file(source);
    ASSERT_FALSE(id.empty());
    auto offered = bob().events.wait_for_type("file_offer", 60s);
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->payload["id"], id);
    EXPECT_EQ(offered->payload["phase"], "offered");

    // Nobody downloads: the sender waits right after its 32nd upload, and its owner has seen
    // the progress of all 32 (coalesced, but never staler than the wait).
    auto is_wait = [](int nth) {
        // The count lives in the lambda and goes up with each matching event it is shown, so a
        // predicate serves for one pass over the log. That is why every use below builds a new one
        // with is_wait.
        return [nth, count = 0](const RecordedEvent& e) mutable {
            return e.type == "log" && e.text() == WINDOW_WAIT && ++count == nth;
        };
    };
    auto first_wait = alice().events.wait_for(is_wait(1), 120s);
    ASSERT_TRUE(first_wait) << alice().events.dump();
    EXPECT_EQ(first_wait->payload["id"], id);
    EXPECT_EQ(first_wait->payload["phase"], "waiting");
    RelayClient probe(relay.url());
    // 32 of 40 chunks are 80%. Indexes start at 0, so the 32nd chunk is index 31, and index 32
    // must not be there yet.
    EXPECT_EQ(last_progress_before(alice().events, id, is_wait(1)), "Streamed window.bin: 80%");
    EXPECT_TRUE(chunk_stored(probe, session_id(), id, 31));
    EXPECT_FALSE(chunk_stored(probe, session_id(), id, 32));

    // The index as text counts, as a lenient peer may write it.
    post_as(bob(), relay.url(), "file_chunk_ack",
            {{"file_id", id}, {"index", "0"}, {"sent_at", unix_now()}});
    // The acknowledgement frees one place, the sender uploads index 32 and waits again. That makes
    // 33 of 40 chunks, or 82.5%, which is shown as 82%.
    ASSERT_TRUE(alice().events.wait_for(is_wait(2), 60s));
    EXPECT_TRUE(chunk_stored(probe, session_id(), id, 32));
    EXPECT_FALSE(chunk_stored(probe, session_id(), id, 33));
    EXPECT_EQ(last_progress_before(alice().events, id, is_wait(2)), "Streamed window.bin: 82%");

    // A decline while the sender waits ends the send and takes its chunks off the relay.
    bob().session->decline_file(offered->payload["offer"]);
    ASSERT_TRUE(alice().events.wait_for_text("log", "Peer declined a file transfer.", 30s));
    // The short timeout is part of the test: the sender is blocked on a full window, and the
    // decline has to wake it rather than be noticed at some later poll.
    auto cancelled =
        alice().events.wait_for([&](auto& e) { return is_final_transfer_event(e, id); }, 1000ms);
    ASSERT_TRUE(cancelled) << "the send did not end within a second of the decline";
    EXPECT_EQ(cancelled->type, "cancelled");
    EXPECT_EQ(cancelled->text(), "Canceled sending window.bin.");
    EXPECT_EQ(cancelled->payload["direction"], "send");
    // Index 0 is included although it was acknowledged. The acknowledgement was written by hand
    // and nobody fetched the chunk, so it was still on the relay when the decline came.
    for (std::int64_t i = 0; i <= 32; ++i)
        EXPECT_FALSE(chunk_stored(probe, session_id(), id, i)) << i;
    for (const auto& e : alice().events.of_type("log")) {
        EXPECT_EQ(e.text().find("cleanup left"), std::string::npos) << e.text();
    }
}

TEST_F(RelayTransferTest, TheByteLimitStopsLargeChunksAndTheSenderCanCancelThere) {
    SessionOptions sender;
    // The sender goes on while the bytes waiting on the relay are below the limit. Two chunks make
    // 4 MiB, so a third may go up; that makes 6 MiB, and it waits. Three chunks are far from the
    // limit of 32, so the bytes alone stop it.
    sender.relay_window_bytes = 5 * MiB;
    pair(sender);
    fs::path source = sources / "bytes.bin";
    make_file(source, 60 * MiB, 9);  // 30 chunks of 2 MiB: the third passes 5 MiB
    const std::string id = alice().session->send_file(source);
    ASSERT_TRUE(alice().events.wait_for_text("log", WINDOW_WAIT, 120s)) << alice().events.dump();
    RelayClient probe(relay.url());
    // 6 of 60 MiB are 10%, the progress of exactly three chunks.
    EXPECT_EQ(last_progress_before(alice().events, id,
                                   [](const RecordedEvent& e) { return e.text() == WINDOW_WAIT; }),
              "Streamed bytes.bin: 10%");
    EXPECT_TRUE(chunk_stored(probe, session_id(), id, 2));
    EXPECT_FALSE(chunk_stored(probe, session_id(), id, 3));

    alice().session->cancel_transfer(id);
    auto cancelled =
        alice().events.wait_for([&](auto& e) { return is_final_transfer_event(e, id); }, 1000ms);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->text(), "Canceled sending bytes.bin.");
    for (std::int64_t i = 0; i <= 2; ++i)
        EXPECT_FALSE(chunk_stored(probe, session_id(), id, i)) << i;
}

TEST_F(RelayTransferTest, SendPathsAreResolvedBeforeAnythingIsOffered) {
    pair();
    fs::path missing = sources / "missing.bin";
    // The call returns an id even for a file that does not exist. The failure follows as an event
    // under that id, so the owner can match the two.
    const std::string missing_id = alice().session->send_file(missing);
    auto failed = alice().events.wait_for_type("error");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text(), "File send failed: " + missing.string());
    EXPECT_EQ(failed->payload["id"], missing_id);
    EXPECT_EQ(failed->payload["phase"], "failed");
    EXPECT_EQ(failed->payload["resumable"], false);
    EXPECT_EQ(failed->payload["size"], 0);
    EXPECT_EQ(failed->payload["filename"], "missing.bin");
    EXPECT_EQ(failed->payload["direction"], "send");

    // A link is sent under the name of the file it points to.
    make_file(sources / "target.bin", 10, 3);
    fs::create_symlink(sources / "target.bin", sources / "link.bin");
    // The link is resolved before the offer is made, so the offer, the receiver and the sender's
    // last message all use the target's name.
    const std::string id = alice().session->send_file(sources / "link.bin");
    auto offered = bob().events.wait_for_type("file_offer");
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->payload["offer"]["filename"], "target.bin");
    EXPECT_EQ(offered->payload["offer"]["size"], 10);
    bob().session->download_offer(offered->payload["offer"], downloads.path());
    auto sent = alice().events.wait_for([&](auto& e) { return is_final_transfer_event(e, id); });
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->text(), "Sent target.bin.");
}

// Both ends agree on how a transfer ended: a cancel on either side reaches the other, which
// stops and says it was the peer; a receiver that cannot save the file fails the send too. No
// chunk stays on the relay.
TEST_F(RelayTransferTest, CancelsAndFailuresOfOneSideEndTheOtherAlike) {
    enum class End { receiver_cancels, sender_cancels, receiver_cannot_write };
    struct Case {
        const char* name;
        End end;
        const char* sender_final;  // event type, and the start of its text
        const char* sender_text;
        const char* receiver_final;
        const char* receiver_text;
    };
    // The side that did not cancel names the peer in its text. Where no peer is expected, the text
    // ends with its full stop, so that a message with the addition fails the prefix check. A write
    // failure is an error on both sides, and the sender learns that it was the receiver's.
    const Case cases[] = {
        {"receiver cancels", End::receiver_cancels, "cancelled",
         "Canceled sending ends.bin (canceled by peer).", "cancelled",
         "Canceled receiving ends.bin."},
        {"sender cancels", End::sender_cancels, "cancelled", "Canceled sending ends.bin.",
         "cancelled", "Canceled receiving ends.bin (canceled by peer)."},
        {"receiver cannot write", End::receiver_cannot_write, "error",
         "File send failed: The receiver could not save the file: ", "error",
         "File download failed: "},
    };
    SessionOptions sender;
    // With two chunks on the relay at most, the sender cannot run far ahead of the receiver, which
    // leaves both sides busy when the cancel comes.
    sender.relay_window_chunks = 2;
    pair(sender);
    make_file(sources / "ends.bin", 12 * MiB, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        // This folder does not exist yet. The cancelled downloads have to create it, while the
        // third case swaps it for a path that cannot become a folder.
        fs::path destination = folder / "in";
        if (c.end == End::receiver_cannot_write) {
            fs::create_directories(destination);
            make_file(destination / "ends.bin.blocker", 1, 1);
            // A file where the partial file's folder should be: no user can write there.
            destination = destination / "ends.bin.blocker";
        }
        const std::string id = alice().session->send_file(sources / "ends.bin");
        // Matched by id, because the same file is offered once in each case and the log may still
        // hold the earlier offers.
        auto offered = bob().events.wait_for(
            [&](const RecordedEvent& e) { return e.type == "file_offer" && e.payload["id"] == id; },
            30s);
        ASSERT_TRUE(offered);
        bob().session->download_offer(offered->payload["offer"], destination);
        // The cancel waits for a first downloaded chunk, so that it meets a transfer under way on
        // both sides. The write failure needs no help and comes by itself.
        if (c.end != End::receiver_cannot_write) {
            ASSERT_TRUE(bob().events.wait_for(
                [&](const RecordedEvent& e) {
                    return test::is_transfer_event(e, id) && e.text().starts_with("Downloaded ");
                },
                30s))
                << bob().events.dump();
            (c.end == End::receiver_cancels ? bob() : alice()).session->cancel_transfer(id);
        }
        // Both ends are awaited before anything is compared, so that a failure prints the two logs
        // together.
        auto sent =
            alice().events.wait_for([&](auto& e) { return is_final_transfer_event(e, id); }, 30s);
        auto received =
            bob().events.wait_for([&](auto& e) { return is_final_transfer_event(e, id); }, 30s);
        ASSERT_TRUE(sent && received) << alice().events.dump() << bob().events.dump();
        EXPECT_EQ(sent->type, c.sender_final);
        EXPECT_TRUE(sent->text().starts_with(c.sender_text)) << sent->text();
        EXPECT_EQ(received->type, c.receiver_final);
        EXPECT_TRUE(received->text().starts_with(c.receiver_text)) << received->text();
        RelayClient probe(relay.url());
        for (std::int64_t i = 0; i < 6; ++i)
            EXPECT_FALSE(chunk_stored(probe, session_id(), id, i)) << i;
    }
}

// ---- The receiving side ----

TEST_F(RelayTransferTest, TheReceiverCancelsWhileWaitingForAChunkAndStopEndsTheFinalHashWait) {
    pair();
    // Three chunks, of which only the first is uploaded. The receiver writes it and then waits for
    // index 1, which its message calls chunk 2/3 because messages count from one.
    HandFile waiting(*alice().session, relay.url(), std::string(3000, 'w'), 1000, "waiting.bin");
    waiting.upload(0);
    bob().session->download_offer(waiting.offer(), downloads.path());
    ASSERT_TRUE(bob().events.wait_for_text("log", "Waiting for chunk 2/3 to arrive."))
        << bob().events.dump();
    fs::path partial = _partial_path(downloads.path(), "waiting.bin", waiting.id);
    EXPECT_TRUE(fs::exists(partial));
    bob().session->cancel_transfer(waiting.id);
    auto cancelled = wait_for_download(waiting.id, 1000ms);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->type, "cancelled");
    EXPECT_EQ(cancelled->text(), "Canceled receiving waiting.bin.");
    EXPECT_EQ(cancelled->payload["size"], 3000);
    // What arrived stays for a later offer of the same file, until it is discarded.
    EXPECT_EQ(fs::file_size(partial), 1000u);
    EXPECT_TRUE(fs::exists(_resume_meta_path(downloads.path(), waiting.id)));
    // Discarding removes the data and the resume record together; either one alone would be of no
    // use to a later offer.
    bob().session->discard_partial(waiting.offer(), downloads.path());
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(_resume_meta_path(downloads.path(), waiting.id)));

    // All chunks there, but the hash is announced for later and never comes.
    HandFile pending(*alice().session, relay.url(), std::string(2000, 'p'), 1000, "pending.bin");
    pending.upload(0);
    pending.upload(1);
    // An offer without a hash: the receiver has its 2000 bytes but cannot call the file complete,
    // so it waits.
    bob().session->download_offer(pending.offer(false), downloads.path());
    ASSERT_TRUE(bob().events.wait_for_text("log", "Waiting for final hash for pending.bin."));
    bob().session->stop();
    auto stopped = wait_for_download(pending.id, 1000ms);
    ASSERT_TRUE(stopped) << bob().events.dump();
    EXPECT_EQ(stopped->text(), "Canceled receiving pending.bin.");
    // The data stays in the partial file, and the final name is not used, because nothing has
    // confirmed the content.
    EXPECT_EQ(fs::file_size(_partial_path(downloads.path(), "pending.bin", pending.id)), 2000u);
    EXPECT_FALSE(fs::exists(downloads / "pending.bin"));
}

// A peer decides how many offers arrive. Only a few downloads run at once; the others wait in
// the order they were accepted, a cancel ends a waiting one at once and hands nothing on, the
// end of a running one starts the next, and stop ends the waiting ones too: every offer gets
// exactly one final event.
TEST_F(RelayTransferTest, DownloadsBeyondTheSlotsWaitTheirTurnInOrder) {
    pair();
    // Three more than the slots, one for each part below: the last is cancelled while it waits,
    // the first of the three moves into a freed slot, and the one between them shows that nobody
    // else moved.
    const std::size_t count = MAX_CONCURRENT_DOWNLOADS + 3;
    auto files = accept_files_without_chunks(std::vector<std::int64_t>(count, 1000), "slot");
    auto step_of = [&](const HandFile& file) { return receive_steps(file.id); };
    for (std::size_t i = 0; i < count; ++i) {
        auto steps = step_of(*files[i]);
        ASSERT_FALSE(steps.empty());
        // The first step is compared, not the latest, because it tells what happened when the
        // offer was accepted.
        EXPECT_EQ(steps.front(), i < MAX_CONCURRENT_DOWNLOADS ? "downloading" : "waiting_turn")
            << i;
    }
    // A waiting offer cancelled: it ends at once, and no slot changes hands.
    const HandFile& last = *files.back();
    bob().session->cancel_transfer(last.id);
    auto cancelled = wait_for_download(last.id, 2s);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->type, "cancelled");
    EXPECT_EQ(cancelled->text(), "Canceled receiving " + last.filename + ".");
    // A running one cancelled: the oldest waiting offer starts.
    bob().session->cancel_transfer(files[0]->id);
    ASSERT_TRUE(wait_for_download(files[0]->id, 5s));
    // With the slots filled by the first files, this index is the oldest offer still waiting.
    const HandFile& next = *files[MAX_CONCURRENT_DOWNLOADS];
    ASSERT_TRUE(bob().events.wait_for_text("transfer", "Downloading " + next.filename + ".", 5s))
        << bob().events.dump();
    // One slot became free, so just one offer may move on. The next in line must still be waiting.
    EXPECT_EQ(step_of(*files[MAX_CONCURRENT_DOWNLOADS + 1]).back(), "waiting_turn");

    bob().session->stop();
    // Covers the files cancelled earlier as well, so a second final event caused by the stop would
    // be found for them too.
    for (const auto& file : files) {
        ASSERT_TRUE(wait_for_download(file->id, 5s)) << file->filename;
        EXPECT_EQ(count_finals(bob().events, file->id), 1u) << file->filename;
    }
}

// Downloads of the largest chunks hold the most memory: no more than three of them run at once
// however many slots are free, a smaller offer accepted after them still waits its turn behind
// them, and it starts once enough of their chunks are gone.
TEST_F(RelayTransferTest, DownloadsOfLargeChunksShareTheSlotsByTheirChunkSize) {
    pair();
    const int large = 4;
    // Four files of the largest chunk size at indexes 0 to 3, then a small one at index 4, which
    // is also the value of large.
    std::vector<std::int64_t> chunk_sizes(large, MAX_CHUNK_SIZE);
    chunk_sizes.push_back(1000);
    auto files = accept_files_without_chunks(chunk_sizes, "chunks");
    auto steps_of = [&](const HandFile& file) { return receive_steps(file.id); };
    for (int i = 0; i <= large; ++i) {
        auto steps = steps_of(*files[i]);
        ASSERT_FALSE(steps.empty()) << i;
        // The fourth large file waits for want of room, and the small one waits behind it.
        EXPECT_EQ(steps.front(), i < 3 ? "downloading" : "waiting_turn") << i;
    }
    // One large download ends: the waiting large one takes its place, the small one still
    // does not fit beside three.
    bob().session->cancel_transfer(files[0]->id);
    ASSERT_TRUE(wait_for_download(files[0]->id, 5s));
    ASSERT_TRUE(
        bob().events.wait_for_text("transfer", "Downloading " + files[3]->filename + ".", 5s));
    EXPECT_EQ(steps_of(*files[large]).back(), "waiting_turn");
    // Now files 2 and 3 are the only large ones running, which leaves enough room for the small
    // one to start beside them.
    bob().session->cancel_transfer(files[1]->id);
    ASSERT_TRUE(
        bob().events.wait_for_text("transfer", "Downloading " + files[large]->filename + ".", 5s))
        << bob().events.dump();

    bob().session->stop();
    for (const auto& file : files) {
        ASSERT_TRUE(wait_for_download(file->id, 5s)) << file->filename;
        EXPECT_EQ(count_finals(bob().events, file->id), 1u) << file->filename;
    }
}

TEST_F(RelayTransferTest, ADownloadCutByARelayOutageResumesFromItsPartialFile) {
    SessionOptions receiver = test::relay_only_options();
    receiver.relay_outage_seconds = 0;  // ends after the chunk's own retries
    pair({}, receiver);
    std::string content;
    // The letters repeat every 23 bytes, and 65536 leaves a remainder of 9 when divided by 23, so
    // the four chunks begin with a, j, s and e. A chunk written in another's place would therefore
    // change the hash.
    for (int i = 0; i < 4 * 65536; ++i)
        content += static_cast<char>('a' + i % 23);
    HandFile file(*alice().session, relay.url(), content, 65536, "resume.bin");
    file.upload(0);
    file.upload(1);
    json offer = file.offer();
    bob().session->download_offer(offer, downloads.path());
    ASSERT_TRUE(bob().events.wait_for_text("log", "Waiting for chunk 3/4 to arrive."))
        << bob().events.dump();

    // Comes only after the log shows the wait for the third chunk, so that two chunks are known to
    // be written and the numbers below are certain.
    relay.kill_hard();
    auto failed = wait_for_download(file.id, 60s);
    ASSERT_TRUE(failed) << bob().events.dump();
    EXPECT_EQ(failed->type, "error");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The rest of the message holds the relay's address.
    EXPECT_EQ(failed->text().rfind("File download failed: Could not download chunk 3/4: Could not "
                                   "reach relay at ",
                                   0),
              0u)
        << failed->text();
    EXPECT_EQ(failed->payload["bytes_done"], 2 * 65536);

    relay.restart();
    file.upload(2);
    file.upload(3);
    // The same offer is used again: its file id leads the receiver to the partial file, and its
    // salt fits the chunks uploaded before and after the outage.
    bob().session->download_offer(offer, downloads.path());
    // Asks for the received event by its type, since the failed first run has already left a final
    // event under the same id.
    auto done = bob().events.wait_for(
        [&](const RecordedEvent& e) { return e.type == "received" && e.payload["id"] == file.id; },
        60s);
    ASSERT_TRUE(done) << bob().events.dump();
    EXPECT_EQ(file_sha256(done->payload["path"].get<std::string>()), file.sha256());
    std::vector<std::string> texts = transfer_texts(bob().events, file.id);
    auto resumed = std::find(texts.begin(), texts.end(), "Resuming resume.bin.");
    ASSERT_NE(resumed, texts.end()) << bob().events.dump();
    // The range leaves out the resuming line and the last text, which is the received message. Two
    // of four chunks were there, so only 75% and 100% may follow; a 25% or 50% would mean that a
    // chunk was fetched again.
    EXPECT_EQ(
        std::vector<std::string>(resumed + 1, texts.end() - 1),
        (std::vector<std::string>{"Downloaded resume.bin: 75%", "Downloaded resume.bin: 100%"}));
    for (const auto& e : bob().events.of_type("transfer")) {
        if (e.text() == "Resuming resume.bin.") {
            EXPECT_EQ(e.payload["bytes_done"], 2 * 65536);
            EXPECT_EQ(e.payload["percent"], 50);
        }
    }
}

TEST_F(RelayTransferTest, BadChunksAndAWrongHashFailTheDownloadAsTheyShould) {
    pair();
    const std::string decrypt_failure =
        "File download failed: Could not decrypt the first file chunk. Reconnect both apps and "
        "retry; this usually means stale transfer state or mismatched app versions.";
    struct Case {
        const char* name;
        std::int64_t tampered_index;
        bool resumable;
        std::int64_t bytes_done;
    };
    // A bad first chunk leaves nothing worth keeping, so the partial file goes and the download
    // cannot be resumed. A bad second chunk leaves the 1000 good bytes of the first, which stay
    // for a retry.
    for (auto c : {Case{"first.bin", 0, false, 0}, Case{"later.bin", 1, true, 1000}}) {
        SCOPED_TRACE(c.name);
        HandFile file(*alice().session, relay.url(), std::string(3000, 'x'), 1000, c.name);
        for (std::int64_t i = 0; i < 3; ++i)
            file.upload(i, i == c.tampered_index);
        bob().session->download_offer(file.offer(), downloads.path());
        auto failed = wait_for_download(file.id);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->text(), decrypt_failure);
        EXPECT_EQ(failed->payload["resumable"], c.resumable);
        EXPECT_EQ(failed->payload["bytes_done"], c.bytes_done);
        fs::path partial = _partial_path(downloads.path(), c.name, file.id);
        EXPECT_EQ(fs::exists(partial), c.resumable);
        if (c.resumable) {
            EXPECT_EQ(fs::file_size(partial), 1000u);
        }
        // Neither the bad chunk nor the one fetched ahead of it was written, so neither may
        // have been taken off the relay (and so acknowledged): a retry needs both.
        RelayClient probe(relay.url());
        // Starts at the damaged chunk: with index 1 tampered, chunks 1 and 2 must still be on the
        // relay. Chunk 0 was written, so nothing is asked about it.
        for (std::int64_t i = c.tampered_index; i < 3; ++i)
            EXPECT_TRUE(chunk_stored(probe, session_id(), file.id, i)) << i;
    }

    HandFile wrong(*alice().session, relay.url(), std::string(1500, 'h'), 1000, "wrong.bin");
    wrong.upload(0);
    wrong.upload(1);
    json offer = wrong.offer();
    // The chunks are genuine and decrypt well, but the offer names a hash that the content does
    // not have, so the failure can come only from the final comparison.
    offer["sha256"] = std::string(64, '0');
    bob().session->download_offer(offer, downloads.path());
    auto failed = wait_for_download(wrong.id);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text(), "File download failed: Downloaded file hash did not match.");
    // All 1500 bytes arrived, yet resuming could not help: the content itself is wrong, so the
    // partial file is removed and the final name stays unused.
    EXPECT_EQ(failed->payload["resumable"], false);
    EXPECT_EQ(failed->payload["bytes_done"], 1500);
    EXPECT_FALSE(fs::exists(_partial_path(downloads.path(), "wrong.bin", wrong.id)));
    EXPECT_FALSE(fs::exists(downloads / "wrong.bin"));
}

// A paired peer that lies about its file: numbers that do not fit together are refused before a
// byte is fetched, and chunks that carry more than the offer said stop the download there.
TEST_F(RelayTransferTest, AnOfferDecidesHowMuchIsWrittenWhateverThePeerUploads) {
    pair();
    HandFile lying(*alice().session, relay.url(), std::string(1000, 'L'), 1000, "ten.bin");
    lying.upload(0);
    // Keeps the id of the uploaded chunk, so this offer passes the number checks and the chunk is
    // really fetched. The other three get new ids with nothing uploaded, which also lets each wait
    // find its own failure.
    json small = lying.offer(false);
    small["size"] = 10;  // still one chunk: consistent, but the chunk holds 1000 bytes
    struct Case {
        const char* name;
        json offer;
        std::string failure;
    };
    json inconsistent = lying.offer(false);
    inconsistent["file_id"] = new_file_id();
    // 1000 bytes in chunks of 1000 make one chunk, so 40 contradicts the other two numbers.
    inconsistent["chunks"] = 40;
    json huge_chunk = lying.offer(false);
    huge_chunk["file_id"] = new_file_id();
    // 3 GiB is more than a signed 32-bit number can hold, so the shift has to be done in 64 bits.
    huge_chunk["chunk_size"] = std::int64_t{3} << 30;
    json negative = lying.offer(false);
    negative["file_id"] = new_file_id();
    negative["size"] = -1;
    for (const auto& c :
         {Case{"more than offered", small, "Received more data for ten.bin than was offered."},
          Case{"chunk count", inconsistent, "File offer has an invalid chunks."},
          Case{"chunk size", huge_chunk, "File offer has an invalid chunk_size."},
          Case{"negative size", negative, "File offer has an invalid size."}}) {
        SCOPED_TRACE(c.name);
        std::string id = json_text(c.offer, "file_id");
        bob().session->download_offer(c.offer, downloads.path());
        auto failed = wait_for_download(id);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->type, "error");
        EXPECT_EQ(failed->text(), "File download failed: " + c.failure);
        EXPECT_EQ(failed->payload["phase"], "failed");
        EXPECT_FALSE(fs::exists(downloads / "ten.bin"));
        fs::path partial = _partial_path(downloads.path(), "ten.bin", id);
        // The partial file may have been opened before the oversized chunk came, but not a byte of
        // that chunk may be in it, not even the ten that were offered.
        EXPECT_TRUE(!fs::exists(partial) || fs::file_size(partial) == 0);
    }
}

TEST_F(RelayTransferTest, AReceivedFileNeverReplacesOneThatIsAlreadyThere) {
    pair();
    // The temporary stream closes at the end of this statement, so the user's file is complete
    // before the download begins.
    std::ofstream(downloads / "report.pdf") << "mine";
    HandFile file(*alice().session, relay.url(), "theirs", 1000, "report.pdf");
    file.upload(0);
    bob().session->download_offer(file.offer(), downloads.path());
    auto done = wait_for_download(file.id);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->type, "received") << done->payload.dump();
    // The number goes before the extension, so the file keeps its type. The message below names
    // the file as it was offered, with the path where it really ended up.
    EXPECT_EQ(fs::path(done->payload["path"].get<std::string>()), downloads / "report (1).pdf");
    EXPECT_EQ(done->text(), "Received report.pdf -> " + (downloads / "report (1).pdf").string());
    EXPECT_EQ(file_sha256(downloads / "report.pdf"), hex_lower(sha256(to_bytes("mine"))));
}

TEST_F(RelayTransferTest, AnOfferWithAHostileFileIdTouchesNothingAndEndsAsRefused) {
    pair();
    fs::path destination = downloads / "never-made";
    // Taken after the pairing, so that the total at the end counts only what the offers caused.
    std::size_t before = bob().events.all().size();
    const std::vector<std::string> ids = {"a/b", "..\\x", "../../etc", "", "a b"};
    for (const auto& id : ids) {
        json offer = {{"file_id", id}, {"filename", "x.txt"},           {"size", 1},
                      {"chunks", 1},   {"salt", b64e(new_file_salt())}, {"streaming", true}};
        bob().session->download_offer(offer, destination);
    }
    for (const auto& id : ids) {
        // The refusals carry the id just as the peer wrote it, even the empty one, so each can be
        // matched to its offer.
        auto refused = wait_for_download(id, 10s);
        ASSERT_TRUE(refused) << id << bob().events.dump();
        EXPECT_EQ(refused->type, "error");
        EXPECT_EQ(refused->text(), "File download failed: The offer has no valid file id.");
        EXPECT_EQ(refused->payload["resumable"], false);
    }
    EXPECT_FALSE(fs::exists(destination));
    // One event for each offer and nothing besides: no progress, no log line and no second error.
    // The ids differ from one another, so the waits above have already accounted for every one.
    EXPECT_EQ(bob().events.all().size(), before + ids.size()) << bob().events.dump();
}

TEST(TransferPreconditions, NeitherSideStartsBeforePairingAndBothSayWhichTransfer) {
    // The session is created but never paired, so both calls have to be refused before any file or
    // relay work.
    EventLog events;
    auto session =
        SecureSession::create("http://127.0.0.1:9", generate_pair_code(), "A", events.sink());
    test::TempDir dir;
    // An id comes back even though the send cannot start, and the error below carries the same
    // one.
    const std::string id = session->send_file(dir / "x.bin");
    EXPECT_EQ(id.size(), 22u);
    session->download_offer({{"file_id", "abc"}, {"size", 1}}, dir / "in");
    // The log is read only after the session's threads have ended, so that both errors are in it
    // and nothing more can follow.
    ASSERT_TRUE(session->wait_for_threads(10));
    auto errors = events.of_type("error");
    ASSERT_EQ(errors.size(), 2u) << events.dump();
    for (const auto& e : errors) {
        EXPECT_EQ(e.payload["phase"], "failed");
        EXPECT_EQ(e.payload["resumable"], false);
        // The order of the two errors is not taken for granted; the direction tells which is
        // which.
        if (e.payload["direction"] == "send") {
            EXPECT_EQ(e.text(), "Pair with your peer before sending a file.");
            EXPECT_EQ(e.payload["id"], id);
        } else {
            EXPECT_EQ(e.text(), "Secure session is not ready.");
            EXPECT_EQ(e.payload["id"], "abc");
        }
    }
    EXPECT_EQ(events.all().size(), 2u);
    EXPECT_FALSE(fs::exists(dir / "in"));
}

// The relay's answer decides whether a chunk is merely not there yet, never its text: an
// unreachable relay whose address contains "404" ends the fetch at once.
TEST(RelayChunkFetch, AnUnreachableRelayWhoseAddressContains404FailsAtOnce) {
    int port = 0;
    {
        // The address is left with port 0, so the system picks a free port when the socket is
        // bound, and getsockname reads it back. Closing the socket leaves that port without a
        // listener, so a connection to it is refused at once.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        ::close(fd);
    }
    // The path puts 404 into every error text that quotes the address. Code that looked for the
    // number in the text would take the failure for a chunk that has not arrived yet.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x404";
    test::OfflineContext context(url);
    test::TempDir dir;
    const json offer = {{"file_id", "abc"},   {"filename", "x.bin"},
                        {"size", 3000},       {"chunks", 3},
                        {"chunk_size", 1000}, {"salt", b64e(new_file_salt())},
                        {"streaming", true},  {"sha256", std::string(64, '0')}};
    // Runs on a thread of its own so that the test can limit the wait to 30 seconds.
    auto run =
        std::async(std::launch::async, [&] { DownloadWorker(context, offer, dir.path()).run(); });
    bool ended = run.wait_for(30s) == std::future_status::ready;
    // Has to come before get(), which would otherwise block for as long as a mistaken wait goes
    // on. The result was noted beforehand, so stopping here cannot hide it.
    context.stop();  // ends a wait that should never have begun
    run.get();
    EXPECT_TRUE(ended) << "the fetch waited for a relay that cannot be reached";
    auto failed = context.events.wait_for_type("error", 1s);
    ASSERT_TRUE(failed) << context.events.dump();
    EXPECT_EQ(
        failed->text().rfind(
            "File download failed: Could not download chunk 1/3: Could not reach relay at " + url,
            0),
        0u)
        << failed->text();
    EXPECT_EQ(failed->payload["id"], "abc");
    // An immediate failure is not enough: the receiver must not even have announced a wait for the
    // chunk.
    for (const auto& text : test::log_texts(context.events))
        EXPECT_EQ(text.find("Waiting for chunk"), std::string::npos) << text;
}

// ---- Resume in a later run ----

struct ResumeCase {
    const char* name;
    bool source_changed;  // same name and size, other bytes
    bool direct_offer;    // the new run's offer also names the direct path
};

// On a relay that answers as soon as data arrives, twelve chunks on loopback are through before
// the test can stop the first run; the pauses of a relay that cannot wait keep it under way.
class ResumeTest : public RelayTransferTest, public ::testing::WithParamInterface<ResumeCase> {
  protected:
    ResumeTest() : RelayTransferTest(RELAY_WITHOUT_WAITING) {}
};

// The first run of both sides ends in the middle; new runs of both resume from the partial
// file: the receiver fetches only the chunks it lacks, and the sender skips the rest once told
// (at most its window of chunks goes up before the receiver's word comes). A file that changed
// under its name is received in whole instead.
TEST_P(ResumeTest, ANewRunOfBothSidesGoesOnFromThePartialFile) {
    SessionOptions sender;
    sender.relay_window_chunks = 4;  // the first run is still under way when it is stopped
    const std::int64_t chunks = 12;
    const fs::path source = sources / "again.bin";
    make_file(source, chunks * MiB, 21);
    pair(sender);
    const std::string first = alice().session->send_file(source);
    auto offered = bob().events.wait_for_type("file_offer", 60s);
    ASSERT_TRUE(offered) << alice().events.dump();
    bob().session->download_offer(offered->payload["offer"], downloads.path());
    ASSERT_TRUE(bob().events.wait_for(
        [&](const RecordedEvent& e) {
            // Three chunks of 1 MiB are written by then, which gives the second run something to
            // build on.
            return e.type == "transfer" && json_text(e.payload, "id") == first &&
                   e.payload.value("bytes_done", 0) >= 3 * MiB;
        },
        60s))
        << bob().events.dump();
    // Both sides are stopped before the partial file is measured, so that its size is final.
    ASSERT_TRUE(pair_->stop());
    const fs::path kept = _partial_path(downloads.path(), "again.bin", first);
    ASSERT_TRUE(fs::exists(kept)) << bob().events.dump();
    const auto kept_chunks = static_cast<std::int64_t>(fs::file_size(kept)) / MiB;
    // The bounds keep the test meaningful: with nothing kept there would be no resume, and with
    // all twelve chunks kept there would be nothing left to fetch.
    ASSERT_GE(kept_chunks, 3);
    ASSERT_LT(kept_chunks, chunks);
    // The mask covers the rights of the group and of others, and none may be set: the resume
    // record is for its owner alone.
    EXPECT_EQ(fs::status(_resume_meta_path(downloads.path(), first)).permissions() &
                  (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    if (GetParam().source_changed)
        make_file(source, chunks * MiB, 22);

    // New sessions on both sides, but the same relay and download folder, so what is known of the
    // first run can come only from disk.
    pair(sender, GetParam().direct_offer ? SessionOptions{} : test::relay_only_options());
    const std::string second = alice().session->send_file(source);
    auto again = bob().events.wait_for_type("file_offer", 60s);
    ASSERT_TRUE(again) << alice().events.dump();
    bob().session->download_offer(again->payload["offer"], downloads.path());
    auto done = wait_for_download(second);
    ASSERT_TRUE(done) << bob().events.dump();
    ASSERT_EQ(done->type, "received") << bob().events.dump();
    // The source is hashed as it is now, so in the changed case leftovers of the old content would
    // be noticed.
    EXPECT_EQ(file_sha256(done->payload["path"].get<std::string>()), file_sha256(source));
    auto sent = alice().events.wait_for(
        [&](const RecordedEvent& e) { return is_final_transfer_event(e, second); }, 60s);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->text(), "Sent again.bin.");
    // The partial file bears the first run's id although the second run finished the job. Nothing
    // may be left under either id, also when the old data turned out to be useless.
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(_resume_meta_path(downloads.path(), first)));
    EXPECT_FALSE(fs::exists(_resume_meta_path(downloads.path(), second)));

    // The first chunk that has to travel. If five chunks were kept, the receiver must fetch 5 to
    // 11; with a changed source it starts at 0.
    const std::int64_t from = GetParam().source_changed ? 0 : kept_chunks;
    std::vector<std::int64_t> fetched;
    std::int64_t early_uploads = 0;
    std::set<std::int64_t> uploaded;
    // Read from the relay's own record of requests for the second id, so it shows what really went
    // over the wire and not what the sessions reported.
    for (const auto& [method, index] : test::chunk_requests(relay, second)) {
        if (method == "GET")
            fetched.push_back(index);
        if (method == "POST") {
            // The insert reports false for an index that is already in the set, which reveals a
            // repeated upload.
            EXPECT_TRUE(uploaded.insert(index).second) << "chunk " << index << " went up twice";
            // The comparison adds 1 for a chunk that the receiver already had and 0 otherwise.
            early_uploads += index < from;
        }
    }
    std::vector<std::int64_t> missing;
    for (std::int64_t index = from; index < chunks; ++index)
        missing.push_back(index);
    // Compares order and number as well: the missing chunks are fetched in turn, each once, and
    // none of the kept ones again.
    EXPECT_EQ(fetched, missing);
    // The sender may start before it hears what the receiver has, but without acknowledgements its
    // window stops it after four chunks.
    EXPECT_LE(early_uploads, sender.relay_window_chunks);
    for (std::int64_t index = from; index < chunks; ++index)
        EXPECT_TRUE(uploaded.count(index)) << index;
    const auto texts = transfer_texts(bob().events, second);
    // The changed file must not be announced as resumed, even though a partial file of the same
    // name and size was lying there.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Resuming again.bin."),
              GetParam().source_changed ? 0 : 1);
}

// The third case gives the new receiver the default options in place of the relay-only ones, and
// still expects the missing chunks to come through the relay.
INSTANTIATE_TEST_SUITE_P(Sources, ResumeTest,
                         ::testing::Values(ResumeCase{"SameFile", false, false},
                                           ResumeCase{"ChangedFile", true, false},
                                           ResumeCase{"SameFileDirectOffer", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace maelstrand
