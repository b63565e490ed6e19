// What the command-line client's screen shows: one size rule, the grouped fingerprint, widths in
// display columns (wide East Asian characters count two) and progress lines that fit a
// terminal of any width.
#include <gtest/gtest.h>

#include "cli/display_text.h"
#include "cli/progress_line.h"
#include "cli/transfer_view.h"

namespace maelstrand::cli {
namespace {

TEST(DisplayText, SizesRatesAndTimesFollowOneRule) {
    const std::vector<std::pair<std::int64_t, std::string>> sizes = {
        {-5, "0 B"},
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {300000, "293.0 KiB"},
        {1048575, "1.0 MiB"},  // not "1024.0 KiB"
        {1610612736, "1.5 GiB"},
        {5 * 1099511627776LL, "5.0 TiB"},
    };
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(format_size(bytes), text) << bytes;
    EXPECT_EQ(format_rate(1536), "1.5 KiB/s");
    EXPECT_EQ(format_rate(0), "");
    EXPECT_EQ(format_duration(59), "0:59");
    EXPECT_EQ(format_duration(3661), "1:01:01");
    EXPECT_EQ(format_duration(0), "");
    EXPECT_EQ(group_fingerprint("qdC_hloXzuaW"), "qdC_ hloX zuaW");
    EXPECT_EQ(group_fingerprint("abcde"), "abcd e");
}

TEST(DisplayText, WidthsCountColumnsNotBytesOrCharacters) {
    EXPECT_EQ(display_width("report.pdf"), 10u);
    EXPECT_EQ(display_width("報告書"), 6u);
    EXPECT_EQ(display_width("한국어"), 6u);
    EXPECT_EQ(display_width("ｆｕｌｌ"), 8u);        // fullwidth Latin
    EXPECT_EQ(display_width("e\u0301t\u00e9"), 3u);  // a combining accent takes no column
    EXPECT_EQ(display_width("🎉"), 2u);
    EXPECT_EQ(display_width("\xff\xfe"), 2u);  // undecodable bytes count one each
    // Cuts fall between characters, never inside a wide one or before its accent.
    EXPECT_EQ(cut_to_width("報告書", 5), "報告");
    EXPECT_EQ(cut_to_width("e\u0301x", 1), "e\u0301");
    // Shortening keeps the end of a name, where its extension is.
    std::string shortened = shorten_to_width("報告書-2024年度-最終版.pdf", 12);
    EXPECT_LE(display_width(shortened), 12u);
    EXPECT_TRUE(shortened.starts_with("報告書")) << shortened;
    EXPECT_TRUE(shortened.ends_with("….pdf")) << shortened;
    EXPECT_EQ(shorten_to_width("short.txt", 12), "short.txt");
}

ProgressView sample_view() {
    ProgressView view;
    view.direction = "Send";
    view.filename = "報告書-2024年度.pdf";
    view.status = "Sending";
    view.route = "via relay";
    view.percent = 42;
    view.done = 1289748;
    view.size = 3145728;
    view.rate_bps = 3565158;
    view.eta_seconds = 12;
    return view;
}

TEST(ProgressLine, PlainLinesCarryEveryColumnWithoutABar) {
    EXPECT_EQ(plain_progress_line(sample_view()),
              "Send 報告書-2024年度.pdf  Sending  42%  1.2 MiB of 3.0 MiB  3.4 MiB/s  0:12 left  "
              "via relay");
    ProgressView done = sample_view();
    done.status = "Sent";
    done.done = done.size;
    done.percent = 100;
    done.rate_bps = 0;
    done.eta_seconds = 0;
    done.route = "direct";
    EXPECT_EQ(plain_progress_line(done), "Send 報告書-2024年度.pdf  Sent  100%  3.0 MiB  direct");
}

TEST(ProgressLine, TerminalLinesFitTheWidthInColumns) {
    const ProgressView view = sample_view();
    EXPECT_EQ(terminal_progress_line(view, 120),
              "Send 報告書-2024年度.pdf  Sending  [#######-----------]  42%  1.2 MiB of 3.0 MiB  "
              "3.4 MiB/s  0:12 left  via relay");
    for (std::size_t columns : {10u, 20u, 39u, 40u, 60u, 79u, 100u, 119u, 200u}) {
        std::string line = terminal_progress_line(view, columns);
        EXPECT_LE(display_width(line), columns) << columns << ": " << line;
        EXPECT_TRUE(line.starts_with("Send ")) << line;
    }
    // At 40 columns the name and the status stay; the extension stays in sight.
    std::string narrow = terminal_progress_line(view, 40);
    EXPECT_NE(narrow.find("Sending"), std::string::npos) << narrow;
    EXPECT_NE(narrow.find(".pdf"), std::string::npos) << narrow;
    EXPECT_NE(narrow.find("42%"), std::string::npos) << narrow;
    // A very long name gives way before the columns do.
    ProgressView long_name = view;
    long_name.filename = std::string(200, 'x') + ".iso";
    std::string line = terminal_progress_line(long_name, 80);
    EXPECT_LE(display_width(line), 80u);
    EXPECT_NE(line.find("…xxxxx.iso  Sending"), std::string::npos) << line;
    EXPECT_NE(line.find("42%"), std::string::npos) << line;
}

TEST(TransferRows, ASendsRateCountsFromWhenItsBytesMoveAgain) {
    using namespace std::chrono_literals;
    const auto start = ViewClock::now();
    auto progress = [](std::int64_t done, std::int64_t engine_rate) {
        return json{{"id", "f"},           {"direction", "send"},
                    {"filename", "a.bin"}, {"size", 100000000},
                    {"phase", "sending"},  {"step", "streamed"},
                    {"bytes_done", done},  {"rate_bps", engine_rate},
                    {"eta_seconds", 99},   {"percent", done / 1000000}};
    };
    TransferTable table;
    // The relay window fills at 10 MB/s, then the upload stands still for a minute while the
    // peer decides; the engine's average counts that minute.
    table.apply_progress(progress(0, 0), start);
    table.apply_progress(progress(10000000, 10000000), start + 1s);
    auto resumed = table.apply_progress(progress(12000000, 196721), start + 61s);
    // Right after the wait one sample of the new run exists: the engine's figure stands in.
    EXPECT_EQ(resumed->rate_bps, 196721);
    auto moving = table.apply_progress(progress(16000000, 258064), start + 62s);
    EXPECT_EQ(moving->rate_bps, 4000000);
    EXPECT_EQ(moving->eta_seconds, 21);  // 84 MB left at 4 MB/s
    EXPECT_EQ(moving->route, "via relay");
    EXPECT_EQ(moving->view().done, 16000000);
    // A receive keeps the engine's figures: its clock starts with the download.
    auto received = table.apply_progress({{"id", "g"},
                                          {"direction", "receive"},
                                          {"filename", "b"},
                                          {"size", 10},
                                          {"phase", "direct"},
                                          {"step", "direct"},
                                          {"bytes_done", 5},
                                          {"rate_bps", 7},
                                          {"eta_seconds", 1},
                                          {"percent", 50}},
                                         start);
    EXPECT_EQ(received->rate_bps, 7);
    EXPECT_EQ(received->route, "direct");
    EXPECT_EQ(received->status, "Streaming");
}

}  // namespace
}  // namespace maelstrand::cli
