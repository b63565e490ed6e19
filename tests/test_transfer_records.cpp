// The pure pieces every transfer shares: progress arithmetic, the retry wrapper, the records
// and event payloads, the receiver's file names and its judgement of partial files.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/crypto.h"
#include "session/relay_download.h"
#include "session/session.h"
#include "session/transfer_files.h"
#include "session/transfer_records.h"
#include "tests/support/events.h"
#include "tests/support/offline_context.h"
#include "tests/support/process.h"

namespace maelstrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode writes the bytes unchanged on every platform, which matters for tests that count
// them. The temporary stream is closed at the end of the statement, so the next line can already
// read or rename the file.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// expected text instead of throwing.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fixes the edge cases of the percentage: a size of 0 counts as complete whatever was done, and
// more bytes than the size is not capped, so 7 of 5 gives 140.
TEST(TransferProgress, PercentTruncatesInDoublePrecision) {
    struct Case {
        std::int64_t done, size, percent;
    };
    // 29 of 100 gives 28 because 0.29 has no exact double: the quotient times 100 comes out just
    // below 29 and is truncated. Integer arithmetic or rounding would give 29 and fail this case.
    for (auto c : {Case{29, 100, 28}, Case{100, 100, 100}, Case{0, 0, 100}, Case{5, 0, 100},
                   Case{1, 3, 33}, Case{0, 7, 0}, Case{7, 5, 140}}) {
        EXPECT_EQ(_transfer_percent(c.done, c.size), c.percent) << c.done << "/" << c.size;
    }
}

TEST(TransferProgress, MetricsCountAtLeastOneMillisecond) {
    // A start in the future makes the elapsed time negative, which must count as 1 ms.
    auto later = monotonic_now() + 1h;
    struct Case {
        std::int64_t done, total, rate, eta;
    };
    // With the elapsed time counted as 1 ms, the rate is a thousand times the bytes done. For 1 of
    // 5000 bytes that is 1000 per second, and the 4999 bytes left take 4.999 s, truncated to 4.
    // Nothing done gives an ETA of 0 rather than a division by zero, and 200 of 100 gives 0 rather
    // than a negative time.
    for (auto c : {Case{1, 100, 1000, 0}, Case{0, 100, 0, 0}, Case{1, 5000, 1000, 4},
                   Case{29, 100, 29000, 0}, Case{200, 100, 200000, 0}}) {
        auto m = _transfer_metrics(c.done, c.total, later);
        EXPECT_EQ(m.bytes_done, c.done);
        EXPECT_EQ(m.rate_bps, c.rate) << c.done;
        EXPECT_EQ(m.eta_seconds, c.eta) << c.done;
    }
    // Slightly more than 10 s have passed when the call measures, so the rate is at most 1000 / 10
    // = 100 and the 2000 bytes left take at least 20 s. The lower bound of 90 leaves about a
    // second for a slow machine.
    auto m = _transfer_metrics(1000, 3000, monotonic_now() - 10s);
    EXPECT_GE(m.rate_bps, 90);
    EXPECT_LE(m.rate_bps, 100);
    EXPECT_GE(m.eta_seconds, 20);
}

// Log and pause are passed in as functions, so the test records the waits instead of sleeping
// through them.
TEST(TransferRetries, RetriesWithLinearPausesAndKeepsTheLastFailureAsCause) {
    std::vector<std::string> logs;
    std::vector<double> pauses;
    auto log = [&](const std::string& text) { logs.push_back(text); };
    auto pause = [&](double seconds) { pauses.push_back(seconds); };

    int runs = 0;
    int result = with_retries(
        [&] {
            // The first three runs fail and the fourth succeeds, which is the last attempt
            // allowed. Each log line names the attempt about to start, so the first one already
            // says 2/4.
            if (++runs < 4)
                throw std::runtime_error("boom " + std::to_string(runs));
            return 42;
        },
        "upload chunk 1/3", log, pause);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(logs, (std::vector<std::string>{"Retrying upload chunk 1/3 (2/4).",
                                              "Retrying upload chunk 1/3 (3/4).",
                                              "Retrying upload chunk 1/3 (4/4)."}));
    ASSERT_EQ(pauses.size(), 3u);
    // The pause grows by 0.35 s with each failure: 0.35, 0.70, 1.05.
    EXPECT_DOUBLE_EQ(pauses[0], 0.35);
    EXPECT_DOUBLE_EQ(pauses[1], 0.70);
    EXPECT_DOUBLE_EQ(pauses[2], 1.05);

    // Only the logs and the run counter are reset; pauses keeps its old entries and is not looked
    // at again.
    logs.clear();
    runs = 0;
    try {
        // Now every attempt fails. The wrapper must give up after the fourth with an error that
        // names the task and quotes the last failure, "boom 4", not the first.
        with_retries([&] { throw RelayError("boom " + std::to_string(++runs), 503); },
                     "delete relay chunk 2/3", log, pause);
        FAIL() << "no failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Could not delete relay chunk 2/3: boom 4");
        try {
            // rethrow_if_nested throws the cause if the error carries one and otherwise returns,
            // which leads to the FAIL below. Catching it as RelayError shows that the cause kept
            // its type and its status, not just its text.
            std::rethrow_if_nested(error);
            FAIL() << "no cause kept";
        } catch (const RelayError& cause) {
            EXPECT_EQ(cause.status(), 503);
        }
    }
    EXPECT_EQ(runs, 4);
    // Four runs but three log lines: no retry is announced after the last failure.
    EXPECT_EQ(logs.size(), 3u);
}

// Uses the overload that takes a context, which reports through the context's events and sleeps
// for real.
TEST(TransferRetries, TheContextsWrapperLogsEventsAndReallyPausesButACancelPassesAtOnce) {
    test::OfflineContext context("http://127.0.0.1:9");
    test::EventLog& events = context.events;
    int runs = 0;
    auto started = monotonic_now();
    int result = with_retries(
        context,
        [&] {
            if (++runs < 4)
                throw std::runtime_error("not yet");
            return 7;
        },
        "notify peer cleanup for chunk 3");
    EXPECT_EQ(result, 7);
    // The three pauses add up to 0.35 + 0.70 + 1.05 = 2.10 s; the bound lies 50 ms below that to
    // allow for timer rounding.
    EXPECT_GE(monotonic_now() - started, 2050ms);
    auto logs = events.of_type("log");
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[2].text(), "Retrying notify peer cleanup for chunk 3 (4/4).");

    runs = 0;
    // A cancellation is not a failure to retry: it leaves the wrapper with its own type after a
    // single run, and the log count stays at the three lines from before.
    EXPECT_THROW(with_retries(
                     context, [&] { ++runs, throw TransferCancelled(); }, "upload chunk 1/1"),
                 TransferCancelled);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(events.of_type("log").size(), 3u);
}

TEST(TransferRecords, OffersCarryExactlyTheMembersOfTheirForm) {
    // A 5-byte file in one chunk of at most 1048576 bytes, with a salt of sixteen bytes of value
    // 7.
    FileDescription file{"id_-0123456789abcdefghij", "report.pdf", 5, 1, 1048576, Bytes(16, 7)};
    // Collects the member names in the object's iteration order, which is alphabetical in the
    // lists below. Comparing whole lists catches a member that is added as well as one that is
    // missing.
    auto keys_of = [](const json& object) {
        std::vector<std::string> keys;
        for (auto& [key, value] : object.items())
            keys.push_back(key);
        return keys;
    };
    // Without a hash the offer carries sha256_pending in place of sha256, and without direct
    // details it offers the relay stream alone.
    json pending = streaming_offer_record(file, std::nullopt, nullptr, 12.5);
    EXPECT_EQ(
        keys_of(pending),
        (std::vector<std::string>{"chunk_size", "chunks", "file_id", "filename", "salt", "sent_at",
                                  "sha256_pending", "size", "streaming", "transfer_modes"}));
    EXPECT_EQ(pending["transfer_modes"], json({"relay_stream"}));
    EXPECT_EQ(pending["salt"], b64e(Bytes(16, 7)));
    EXPECT_TRUE(pending["sent_at"].is_number_float());

    // With a hash and direct details, sha256 replaces the pending mark, and direct_tcp is listed
    // ahead of relay_stream.
    json direct = streaming_offer_record(file, std::string(64, 'a'),
                                         {{"protocol", "p"}, {"token", "t"}}, 1.5);
    EXPECT_EQ(direct["transfer_modes"], json({"direct_tcp", "relay_stream"}));
    EXPECT_EQ(direct["sha256"], std::string(64, 'a'));
    EXPECT_FALSE(direct.contains("sha256_pending"));

    // The legacy form always has its hash and carries neither streaming nor transfer_modes.
    json legacy = legacy_offer_record(file, std::string(64, 'b'), 1.5);
    EXPECT_EQ(keys_of(legacy),
              (std::vector<std::string>{"chunk_size", "chunks", "file_id", "filename", "salt",
                                        "sent_at", "sha256", "size"}));

    // The reason is cut after 500 characters, not bytes, and never inside one.
    std::string reason;
    // Each appended character takes two bytes in UTF-8, so the reason has 600 characters in 1200
    // bytes. Cut to 500 characters it has 1000 bytes; a cut by bytes would leave 500.
    for (int i = 0; i < 600; ++i)
        reason += "\xC3\xA9";
    std::string cut = file_direct_failed_record("f", "n", reason, 1.5)["reason"];
    EXPECT_EQ(cut.size(), 1000u);
}

TEST(TransferRecords, OfferNumbersAreReadLenientlyButMustBeTheSendersOwn) {
    // Numbers may come as text or as fractions: "10" is read as 10 and 1.9 is truncated to 1. The
    // absent chunk_size falls back to 1048576, and 10 bytes in one such chunk agree with each
    // other.
    json offer = {{"size", "10"}, {"chunks", 1.9}, {"salt", b64e(Bytes(16, 1))}};
    auto numbers = read_offer_numbers(offer);
    EXPECT_EQ(numbers.size, 10);
    EXPECT_EQ(numbers.total_chunks, 1);
    EXPECT_EQ(numbers.chunk_size, 1048576);
    EXPECT_EQ(numbers.salt, Bytes(16, 1));
    // Zero and null count as not given and yield the default, while 4096 is kept. Ten bytes fit
    // into one chunk in all three cases, so the chunk count stays valid.
    for (auto [chunk_size, expected] :
         {std::pair<json, std::int64_t>{0, 1048576}, {nullptr, 1048576}, {4096, 4096}}) {
        offer["chunk_size"] = chunk_size;
        EXPECT_EQ(read_offer_numbers(offer).chunk_size, expected) << chunk_size;
    }
    // 2500 bytes in chunks of 1000 need three chunks, the last one of 500 bytes. Each broken offer
    // below changes a single field of this one.
    const json consistent = {
        {"size", 2500}, {"chunk_size", 1000}, {"chunks", 3}, {"salt", b64e(Bytes(16, 1))}};
    EXPECT_EQ(read_offer_numbers(consistent).total_chunks, 3);
    // An empty file still counts as one chunk. The salt "AA" decodes to a single byte, so a salt
    // need not have sixteen.
    EXPECT_EQ(read_offer_numbers({{"size", 0}, {"chunks", 1}, {"salt", "AA"}}).total_chunks, 1);
    // A value can be valid by itself and still contradict the rest: a size of 10 with chunks of
    // 1000 needs one chunk and not three, so the message blames chunks although size was the field
    // changed.
    struct Broken {
        const char* field;
        json value;
        const char* message;
    };
    // A peer's numbers decide what this side writes and allocates: each of these would have it
    // write more than it reports, allocate gigabytes, or ask for chunks that never come.
    for (const auto& b :
         {Broken{"size", nullptr, "File offer has no size."},
          Broken{"chunks", "x", "File offer has an invalid chunks."},
          Broken{"salt", "", "File offer has no salt."},
          Broken{"salt", "A", "File offer has an invalid salt."},
          Broken{"chunk_size", "big", "File offer has an invalid chunk_size."},
          Broken{"size", 10, "File offer has an invalid chunks."},
          Broken{"size", -1, "File offer has an invalid size."},
          Broken{"size", std::int64_t{1} << 60, "File offer has an invalid size."},
          Broken{"chunks", 40, "File offer has an invalid chunks."},
          Broken{"chunks", 0, "File offer has an invalid chunks."},
          Broken{"chunks", -3, "File offer has an invalid chunks."},
          Broken{"chunk_size", -5, "File offer has an invalid chunk_size."},
          Broken{"chunk_size", std::int64_t{3} << 30, "File offer has an invalid chunk_size."}}) {
        // A fresh copy for each case, so the faults do not add up.
        json broken = consistent;
        broken[b.field] = b.value;
        try {
            read_offer_numbers(broken);
            // ADD_FAILURE records the failure and lets the loop go on, so one accepted offer does
            // not hide the results of the remaining cases.
            ADD_FAILURE() << b.field << " " << b.value << " accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), b.message) << b.field << " " << b.value;
        }
    }
    // The streaming member is judged by its truth value and not its type: 1 counts as true, 0 and
    // false do not, and an offer without the member is not streaming.
    EXPECT_TRUE(offer_is_streaming({{"streaming", 1}}));
    EXPECT_FALSE(offer_is_streaming({{"streaming", 0}}));
    EXPECT_FALSE(offer_is_streaming({{"streaming", false}}));
    EXPECT_FALSE(offer_is_streaming({{"size", 1}}));
    EXPECT_EQ(offer_sha256({{"sha256", ""}}), "");
    EXPECT_EQ(offer_sha256({{"sha256", "ab"}}), "ab");
}

TEST(TransferRecords, FinalEventsNameTheTransferAndItsOutcome) {
    // The size is kept as the JSON value it was given, a number here and the text "5" in the next
    // line, and it goes into events without conversion.
    TransferRef send{"id1", "send", "a.txt", 5};
    TransferRef receive{"id2", "receive", "b.txt", "5"};
    EXPECT_EQ(cancelled_event(send)["text"], "Canceled sending a.txt.");
    EXPECT_EQ(cancelled_event(receive)["text"], "Canceled receiving b.txt.");
    EXPECT_EQ(cancelled_event(receive)["size"], "5");  // as the offer had it
    EXPECT_EQ(cancelled_event(receive)["phase"], "cancelled");
    // A failed receive reports how many bytes it has and whether it can be resumed; a failed send,
    // below, takes no such arguments and is reported as not resumable.
    json failed = receive_error_event(receive, "boom", 3, true);
    EXPECT_EQ(failed["text"], "File download failed: boom");
    EXPECT_EQ(failed["bytes_done"], 3);
    EXPECT_EQ(failed["resumable"], true);
    EXPECT_EQ(failed["phase"], "failed");
    json send_failed = send_error_event(send, "gone");
    EXPECT_EQ(send_failed["text"], "File send failed: gone");
    EXPECT_EQ(send_failed["resumable"], false);
    json received = received_event("id2", "b.txt", 5, "dir/b.txt");
    EXPECT_EQ(received["text"], "Received b.txt -> dir/b.txt");
    EXPECT_EQ(received["phase"], "done");
    EXPECT_FALSE(received.contains("direction"));
    // The braces hold bytes done, rate and remaining seconds, in that order, followed by the
    // percentage.
    json progress =
        transfer_event(send, TransferStep::streamed, "Streamed a.txt: 40%", {2, 10, 0}, 40);
    EXPECT_EQ(progress["bytes_done"], 2);
    EXPECT_EQ(progress["rate_bps"], 10);
    EXPECT_EQ(progress["phase"], "sending");
    EXPECT_EQ(progress["step"], "streamed");
    // Without metrics the event leaves bytes_done out instead of reporting zero. The phase is
    // derived from the step: preparing gives queued, streamed gives sending.
    json preparing = transfer_event(send, TransferStep::preparing, "Preparing a.txt.", 0);
    EXPECT_FALSE(preparing.contains("bytes_done"));
    EXPECT_EQ(preparing["phase"], "queued");
    // Done, failed, cancelled and sent all count as final, in either direction, whereas an event
    // in the middle of a transfer does not.
    for (json final : {received, failed, cancelled_event(send),
                       transfer_event(send, TransferStep::sent, "Sent a.txt.", 100)}) {
        EXPECT_TRUE(is_final_phase(final)) << final.dump();
    }
    EXPECT_FALSE(is_final_phase(progress));
}

// A burst of progress becomes its first and last event and, in between, at most one per
// interval; flush() sends what was held back, and any other line drops it.
TEST(ProgressGate, PassesTheFirstAndLastOfABurstAndFlushesWhatItHeld) {
    std::vector<std::string> sent;
    // An interval of an hour cannot run out during the test, so whatever passes does so by its
    // place in the burst and not by time.
    ProgressGate gate([&](const json& e) { sent.push_back(e["text"]); }, 3600);
    TransferRef ref{"id", "send", "a", 100};
    auto progress = [&](TransferStep step, int percent) {
        return transfer_event(ref, step, std::to_string(percent), {percent, 0, 0}, percent);
    };
    gate.step(transfer_event(ref, TransferStep::preparing, "start", 0));
    // 1 passes as the first of the burst; 2 to 5 are held, each replacing the one before, so the
    // first flush sends only 5. The second flush finds nothing held and sends nothing.
    for (int percent = 1; percent <= 5; ++percent)
        gate.progress(progress(TransferStep::hashing, percent), false);
    gate.flush();
    gate.flush();
    // 10 opens the next burst and passes, 20 is held, and 30 is sent at once because its second
    // argument marks it as the last. The held 20 is older than 30 and never appears.
    for (int percent = 10; percent <= 30; percent += 10)
        gate.progress(progress(TransferStep::streamed, percent), percent == 30);
    // 31 is held, and the step that follows discards it; otherwise the last flush would report
    // progress after the end.
    gate.progress(progress(TransferStep::streamed, 31), false);
    gate.step(transfer_event(ref, TransferStep::sent, "end", 100));
    gate.flush();
    EXPECT_EQ(sent, (std::vector<std::string>{"start", "1", "5", "10", "30", "end"}));

    std::vector<std::string> all;
    // With an interval of zero nothing is held back, and no flush is needed to see all three
    // events.
    ProgressGate open([&](const json& e) { all.push_back(e["text"]); }, 0);
    for (int percent = 1; percent <= 3; ++percent)
        open.progress(progress(TransferStep::downloaded, percent), false);
    EXPECT_EQ(all, (std::vector<std::string>{"1", "2", "3"}));
}

// The tables the dispatcher fills and the workers wait on.
TEST(TransferSignals, AcknowledgementsHashesAndDirectFailuresReachTheirWaiters) {
    TransferSignals signals;
    auto never = [] { return false; };
    auto has_two = [](const std::set<std::int64_t>& acked) { return acked.size() >= 2; };
    // An acknowledgement for an id that nobody tracks is dropped, so a late or invented one leaves
    // no entry behind. track_acks must therefore come before the first acknowledgement that
    // counts.
    signals.remember_ack("untracked", 1);
    EXPECT_FALSE(signals.window_open("untracked", [](auto& acked) { return !acked.empty(); }));
    signals.track_acks("f");
    signals.remember_ack("f", 3);
    // The second acknowledgement may arrive before or during the wait; the result has to be the
    // same either way, so the wait must test its condition before it sleeps.
    std::thread later([&] { signals.remember_ack("f", 4); });
    EXPECT_TRUE(signals.wait_for_window("f", has_two, 10, never));
    later.join();
    // Once forgotten, the id has no window, although the same two acknowledgements satisfied the
    // condition a moment ago.
    signals.forget_acks("f");
    EXPECT_FALSE(signals.window_open("f", has_two));

    // A stored hash is taken once; the second wait ends at its bound or its cancellation.
    signals.remember_hash("h", "old");
    // A second hash for the same id replaces the first, so the waiter gets the newest one.
    signals.remember_hash("h", "ab12");
    EXPECT_EQ(signals.take_hash("h", 10, never), "ab12");
    EXPECT_EQ(signals.take_hash("h", 0.05, never), std::nullopt);
    std::atomic<bool> cancelled{false};
    std::thread cancel([&] {
        // The flag is set before wake(), so a waiter that is woken and checks again sees the
        // cancellation. In the other order it could go back to sleep and stay there until its
        // bound.
        cancelled = true;
        signals.wake();
    });
    auto started = monotonic_now();
    EXPECT_EQ(signals.take_hash("h", 30, [&] { return cancelled.load(); }), std::nullopt);
    // The wait was allowed 30 s, so ending within 10 s shows that the cancellation ended it and
    // not the time limit.
    EXPECT_LT(monotonic_now() - started, 10s);
    cancel.join();

    signals.remember_direct_failure("d");
    EXPECT_TRUE(signals.direct_failed("d"));
    signals.forget_direct_failure("d");
    // Forgetting an empty or unknown id is harmless.
    signals.forget_direct_failure("");
    EXPECT_FALSE(signals.direct_failed("d"));
}

// Each transfer's waits are woken apart from the others': a wait of one id that ends at its
// bound leaves another wait of the same id to its receipt, and wake() reaches the waits of
// every id.
TEST(TransferSignals, WaitsOfOneIdEndApartAndWakeReachesEveryId) {
    TransferSignals signals;
    std::atomic<bool> cancelled{false};
    auto is_cancelled = [&] { return cancelled.load(); };
    signals.track_acks("w");
    // Both results start with a value the wait must not return: a hash that is set, and a window
    // that is true. The checks at the end therefore fail if a thread never stored its result.
    std::optional<std::string> hash{"unset"};
    bool window = true;
    std::thread hash_wait([&] { hash = signals.take_hash("h", 30, is_cancelled); });
    std::thread window_wait([&] {
        window = signals.wait_for_window(
            "w", [](auto& acked) { return !acked.empty(); }, 30, is_cancelled);
    });

    auto never = [] { return false; };
    // Registers the id before either of its two waits begins.
    signals.track_receipt("a");
    std::optional<TransferSignals::Receipt> receipt;
    std::thread patient([&] { receipt = signals.wait_for_receipt("a", 30, never); });
    // The short wait gives up after 0.05 s while the patient one may still be waiting for the same
    // id. Its end must not remove what the other needs, or the receipt stored next would find no
    // taker.
    EXPECT_EQ(signals.wait_for_receipt("a", 0.05, never), std::nullopt);
    EXPECT_TRUE(signals.remember_receipt("a", {RECEIPT_RECEIVED, "ab12", ""}));
    // The join comes before receipt is read, because the other thread writes that variable without
    // a lock.
    patient.join();
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->sha256, "ab12");

    // Neither a hash for "h" nor an acknowledgement for "w" ever comes, so the flag and a single
    // wake() have to end both waits well before their 30 s bound.
    auto woken = monotonic_now();
    cancelled = true;
    signals.wake();
    hash_wait.join();
    window_wait.join();
    EXPECT_EQ(hash, std::nullopt);
    EXPECT_FALSE(window);
    EXPECT_LT(monotonic_now() - woken, 10s);
}

TEST(TransferRecords, FileIdsAreNonEmptyBase64Url) {
    EXPECT_TRUE(is_valid_file_id(new_file_id()));
    EXPECT_TRUE(is_valid_file_id("aZ09-_"));
    // Separators, dots, spaces and non-ASCII characters are refused. An id becomes part of the
    // partial file's name, so "a/b" or ".." could otherwise change the path.
    for (const char* bad : {"", "a/b", "a\\b", "..", "a b", "a.part", "\xC3\xA9"}) {
        EXPECT_FALSE(is_valid_file_id(bad)) << bad;
    }
    // The greatest length is inclusive: an id of exactly MAX_FILE_ID_CHARS is accepted, one
    // character more is not.
    EXPECT_TRUE(is_valid_file_id(std::string(MAX_FILE_ID_CHARS, 'a')));
    EXPECT_FALSE(is_valid_file_id(std::string(MAX_FILE_ID_CHARS + 1, 'a')));
}

TEST(ReceivedFileNames, OfferedNamesBecomeOneHarmlessComponent) {
    struct Case {
        std::string offered, saved;
    };
    // Forbidden characters each become an underscore, while blanks and dots at either end are
    // removed, so "../evil" turns into "_evil". A name with nothing left becomes "received-file".
    // The control characters in "\tname.txt\n" are at the ends and are trimmed, not replaced. The
    // NUL case states its length, since a plain literal would end at the NUL.
    for (const auto& c : std::vector<Case>{
             {"report.pdf", "report.pdf"},
             {"../evil", "_evil"},
             {"a:b?.txt", "a_b_.txt"},
             {" .a. ", "a"},
             {"...", "received-file"},
             {"", "received-file"},
             {"..", "received-file"},
             {"/etc/passwd", "_etc_passwd"},
             {"..\\..\\win.ini", "_.._win.ini"},
             {"C:\\Users\\x", "C__Users_x"},
             {"<>|*\"", "_____"},
             {"\tname.txt\n", "name.txt"},
             {"a\x01"
              "b\x7F"
              "c",
              "a_b_c"},
             {std::string("nul\0byte", 8), "nul_byte"},
             {"a\xC2\x85"
              "b",
              "a_b"},
             {"\xE3\x80\x80r\xC3\xA9sum\xC3\xA9.pdf\xC2\xA0", "r\xC3\xA9sum\xC3\xA9.pdf"},
             // Format characters that would make the name read as something else.
             {"invoice\xE2\x80\xAEtxt.exe", "invoice_txt.exe"},
             {"a\xE2\x80\x8B"
              "b\xEF\xBB\xBF"
              "c\xE2\x81\xA6"
              "d",
              "a_b_c_d"},
         }) {
        EXPECT_EQ(_safe_filename(c.offered), c.saved) << c.offered;
    }
    // Whatever the peer sends, the name stays inside the destination folder.
    const fs::path dir = "downloads";
    for (const char* hostile : {"../../x", "/abs", "a/../../b", ". .", "\\..\\", "./.", "x/"}) {
        std::string name = _safe_filename(hostile);
        // Both separators are checked on every platform, so a name saved on one system holds no
        // separator of another.
        EXPECT_EQ(name.find_first_of("/\\"), std::string::npos) << hostile;
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
        // If the name still held a separator or were absolute, joining it to dir would give a
        // different parent.
        EXPECT_EQ((dir / name).parent_path(), dir) << hostile;
        EXPECT_EQ(_partial_path(dir, name, "abc").parent_path(), dir);
    }
    EXPECT_EQ(_partial_path(dir, "a.txt", "Zz-_").filename(), "a.txt.Zz-_.part");
}

// Any name a sender may offer can be saved: the partial file's suffix and the counter of a taken
// name shorten the stem (never inside a character), and the extension survives.
TEST(ReceivedFileNames, LongNamesFitOnePathComponentWithTheirExtension) {
    test::TempDir dir;
    const std::string id = new_file_id();
    std::string accented;
    // Builds 150 two-byte characters, 300 bytes in all, so shortening by bytes alone could split
    // one of them.
    while (accented.size() < 300)
        accented += "\xC3\xA9";
    std::vector<std::string> offers = {std::string(228, 'n') + ".txt",
                                       std::string(251, 'n') + ".txt", std::string(400, 'n'),
                                       std::string(255, 'x')};
#ifndef _WIN32
    // On Windows a path made from narrow text takes the system's code page, not UTF-8, so names
    // outside ASCII are not yet placed faithfully there.
    offers.push_back(accented + ".pdf");
#endif
    // The offered names range from 232 bytes, which still need room for the partial suffix, to
    // 400, and include one of 255 without an extension.
    for (const std::string& offered : offers) {
        SCOPED_TRACE(offered.size());
        std::string saved = _safe_filename(offered);
        EXPECT_LE(saved.size(), MAX_FILENAME_BYTES);
        EXPECT_EQ(fs::path(saved).extension(), fs::path(offered).extension());
        EXPECT_TRUE(is_valid_utf8(saved));
        // The partial name adds the id and ".part" to the saved name, so it can exceed the limit
        // even where the saved name fits; the method must shorten it again.
        fs::path partial = _partial_path(dir.path(), saved, id);
        EXPECT_LE(partial.filename().string().size(), MAX_FILENAME_BYTES);
        EXPECT_TRUE(is_valid_utf8(partial.filename().string()));
        write_text(partial, "part");
        // The saved name has to be taken first, or _unique_path would return it unchanged and the
        // " (1)" expected below would be missing.
        write_text(dir / saved, "first");
        fs::path second = _unique_path(dir / saved);
        EXPECT_LE(second.filename().string().size(), MAX_FILENAME_BYTES);
        EXPECT_NE(second.filename().string().find(" (1)"), std::string::npos);
        EXPECT_EQ(second.extension(), fs::path(saved).extension());
        write_text(second, "second");
    }
}

TEST(ReceivedFileNames, WindowsDeviceNamesAreKnownWhateverTheirCaseOrExtension) {
    // Only the part before the first dot counts, so "Aux.tar.gz" is a device name, and a trailing
    // space does not hide one.
    for (const char* device : {"CON", "con", "nul.txt", "Aux.tar.gz", "COM1", "lpt9.log", "prn "}) {
        EXPECT_TRUE(detail::is_windows_device_name(device)) << device;
    }
    // The number after COM or LPT must be a single digit other than 0, and the whole stem must
    // match: "console" and "my nul.txt" merely contain a device name.
    for (const char* plain : {"console", "COM0", "COM10", "nul_", "my nul.txt", "lpt"}) {
        EXPECT_FALSE(detail::is_windows_device_name(plain)) << plain;
    }
}

TEST(ReceivedFileNames, TakenNamesGetTheSmallestFreeNumber) {
    test::TempDir dir;
    struct Case {
        std::vector<std::string> existing;
        std::string wanted, chosen;
    };
    // The number goes in front of the last extension only, which is why archive.tar.gz becomes
    // archive.tar (1).gz, and at the very end when there is no extension.
    for (const auto& c : std::vector<Case>{
             {{}, "report.pdf", "report.pdf"},
             {{"report.pdf"}, "report.pdf", "report (1).pdf"},
             {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
             {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
             {{"noext"}, "noext", "noext (1)"},
         }) {
        // A directory for each case, so files left by one do not count as taken in the next.
        test::TempDir case_dir;
        for (const auto& name : c.existing)
            write_text(case_dir / name, "old");
        EXPECT_EQ(_unique_path(case_dir / c.wanted), case_dir / c.chosen) << c.wanted;
    }
#ifndef _WIN32
    // A dangling link still occupies its name (making links needs a privilege on Windows).
    fs::create_symlink(dir / "nowhere", dir / "link.txt");
    // A check that follows the link would find no target and call the name free, so the link
    // itself has to be looked at.
    EXPECT_EQ(_unique_path(dir / "link.txt"), dir / "link (1).txt");
#endif

    write_text(dir / "full.txt", "x");
    // Takes the plain name and every number from 1 to 999. The search ends there with an error
    // instead of going on without limit.
    for (int n = 1; n <= 999; ++n)
        write_text(dir / ("full (" + std::to_string(n) + ").txt"), "x");
    try {
        _unique_path(dir / "full.txt");
        FAIL() << "a name was found";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Too many files named like full.txt");
    }
}

TEST(ReceivedFileNames, PlacingAFileNeverReplacesOneThatIsThere) {
    test::TempDir dir;
    write_text(dir / "part", "new");
    write_text(dir / "taken.txt", "old");
    // The primitive refuses a taken name and leaves both files as they were.
    EXPECT_FALSE(rename_no_replace(dir / "part", dir / "taken.txt"));
    EXPECT_EQ(read_text(dir / "taken.txt"), "old");
    EXPECT_EQ(read_text(dir / "part"), "new");

    // The placing method meets the taken name and moves on to the next free one; the file is
    // moved, so the partial is gone afterwards.
    fs::path placed = _place_received_file(dir / "part", dir.path(), "taken.txt");
    EXPECT_EQ(placed, dir / "taken (1).txt");
    EXPECT_EQ(read_text(placed), "new");
    EXPECT_EQ(read_text(dir / "taken.txt"), "old");
    EXPECT_FALSE(fs::exists(dir / "part"));

    // On a free name the same primitive succeeds and reports true.
    EXPECT_TRUE(rename_no_replace(dir / "taken (1).txt", dir / "free.txt"));
    EXPECT_EQ(read_text(dir / "free.txt"), "new");
}

TEST(PartialDownloads, APrefixOfWholeChunksIsKeptAndAnythingElseDeleted) {
    // A 10-byte file in chunks of 4: 3 chunks.
    const std::string content = "0123456789";
    struct Case {
        std::optional<std::size_t> existing;
        std::int64_t start;
        bool kept;
    };
    // Kept are 4, 8 and 10 bytes, which are one, two and three chunks, as the last chunk has only
    // 2 bytes. 5 bytes end inside a chunk and 11 exceed the file, so both are deleted and the
    // download starts at 0. An empty partial also starts at 0 but stays.
    for (auto c : {Case{std::nullopt, 0, false}, Case{0, 0, true}, Case{4, 1, true},
                   Case{8, 2, true}, Case{10, 3, true}, Case{5, 0, false}, Case{11, 0, false}}) {
        test::TempDir dir;
        fs::path partial = dir / "f.id.part";
        std::string prefix = content.substr(0, std::min<std::size_t>(c.existing.value_or(0), 10));
        // The 11-byte case needs one byte more than the content has, so it is written separately;
        // prefix is capped at 10 bytes.
        if (c.existing)
            write_text(partial, c.existing == 11u ? content + "!" : prefix);
        Sha256 digest;
        EXPECT_EQ(_prepare_partial_download(partial, 10, 4, 3, digest), c.start);
        EXPECT_EQ(fs::exists(partial), c.kept);
        std::string expected = c.kept ? prefix : "";
        // The digest must have taken in exactly the bytes that were kept, so that hashing can go
        // on from the returned chunk. After a deletion it must equal the hash of no data; bytes of
        // the rejected file left in it would spoil the final hash.
        EXPECT_EQ(digest.finish_hex(), hex_lower(sha256(to_bytes(expected))));
    }
}

}  // namespace
}  // namespace maelstrand
