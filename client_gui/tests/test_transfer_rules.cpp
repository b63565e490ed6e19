// The transfers list and file drops without a window: column texts, row rules and drop text.
#include <QtTest>

#include <string>

#include "client_gui/app.h"

using namespace maelstrand::gui;
using maelstrand::json;

namespace {

// Turns a path list into one text that fits a table cell. An empty list gives an empty text, which
// is how the rows expecting no file are written.
std::string joined(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& path : paths)
        out += (out.empty() ? "" : "|") + path;
    return out;
}

}  // namespace

// QtTest pairs functions by name: formats_data fills a table and formats then runs once for each
// of its rows, and likewise for the other pairs. row_updates has no table and runs once.
class TransferRulesTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void formats_data();
    void formats();
    void drop_text_data();
    void drop_text();
    void row_updates();
    void progress_statuses_data();
    void progress_statuses();
};

// Each row names a formatter, its input and the exact text for the column. The values streamed in
// by the lambda must follow the order of the columns added here.
void TransferRulesTest::formats_data() {
    QTest::addColumn<QString>("helper");
    // JSON lets one column carry numbers, texts and null, the kinds of value the formatters have
    // to cope with.
    QTest::addColumn<QString>("value");  // JSON text
    QTest::addColumn<QString>("expected");
    const auto row = [](const char* name, const char* helper, const char* value,
                        const char* expected) {
        QTest::newRow(name) << helper << value << QString::fromUtf8(expected);
    };
    row("bytes 0", "bytes", "0", "0 B");
    row("bytes 1", "bytes", "1", "1 B");
    row("bytes 1023", "bytes", "1023", "1023 B");
    row("bytes 1024", "bytes", "1024", "1.0 KB");
    // 1280 / 1024 is exactly 1.25, and the tie goes to the even digit: 1.2, not 1.3.
    row("bytes 1280 half to even", "bytes", "1280", "1.2 KB");
    row("bytes 1536", "bytes", "1536", "1.5 KB");
    // 1048575 / 1024 is about 1023.999. The unit is chosen while the value is still below 1024 and
    // only then rounded, giving "1024.0 KB" and not "1.0 MB".
    row("bytes unit before rounding", "bytes", "1048575", "1024.0 KB");
    row("bytes 1 MiB", "bytes", "1048576", "1.0 MB");
    row("bytes 1 GiB", "bytes", "1073741824", "1.0 GB");
    // 1024 to the fifth power divided by 1024 to the fourth is 1024. TB is the largest unit, so
    // the number grows from here on.
    row("bytes 1024 TiB stays TB", "bytes", "1125899906842624", "1024.0 TB");
    // The largest 64-bit signed value, about 2^63, divided by 2^40 is 2^23 = 8388608.
    row("bytes huge", "bytes", "9223372036854775807", "8388608.0 TB");
    row("bytes negative", "bytes", "-5", "-5 B");
    // No speed is an empty cell and not "0 B/s"; negative, missing and unreadable values end the
    // same way.
    row("speed 0", "speed", "0", "");
    row("speed negative", "speed", "-10", "");
    row("speed 1023", "speed", "1023", "1023 B/s");
    row("speed 1024", "speed", "1024", "1.0 KB/s");
    row("speed 1536", "speed", "1536", "1.5 KB/s");
    row("speed as text", "speed", "\"2048\"", "2.0 KB/s");
    row("speed not a number", "speed", "\"fast\"", "");
    row("speed missing", "speed", "null", "");
    row("speed huge", "speed", "9223372036854775807", "8388608.0 TB/s");
    // No time left is shown as nothing, as are negative and missing values.
    row("eta 0", "eta", "0", "");
    row("eta negative", "eta", "-3", "");
    row("eta 59", "eta", "59", "0:59");
    row("eta 61", "eta", "61", "1:01");
    // 1023 = 17 * 60 + 3. Below an hour the minutes have no leading zero; from 3600 on an hour
    // part appears and the minutes take two digits.
    row("eta 1023", "eta", "1023", "17:03");
    row("eta 1024", "eta", "1024", "17:04");
    row("eta 3600", "eta", "3600", "1:00:00");
    row("eta 3661", "eta", "3661", "1:01:01");
    row("eta fraction cut", "eta", "59.9", "0:59");
    // 360000 / 3600 = 100: hours are not carried over into days.
    row("eta 100 hours", "eta", "360000", "100:00:00");
    row("eta missing", "eta", "null", "");
    // Zero is a real value here and is shown, while a missing percentage leaves the cell empty.
    row("percent 0", "percent", "0", "0%");
    row("percent 150", "percent", "150", "100%");
    row("percent negative", "percent", "-4", "0%");
    // Fractions are cut, not rounded, so 100% does not appear before the value reaches it.
    row("percent fraction cut", "percent", "99.9", "99%");
    row("percent as text", "percent", "\" 42 \"", "42%");
    row("percent other text", "percent", "\"most\"", "");
    row("percent missing", "percent", "null", "");
}

// The last branch takes every helper name other than the first three, so a new formatter needs its
// own branch before it.
void TransferRulesTest::formats() {
    QFETCH(QString, helper);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    const json input = json::parse(value.toStdString());
    std::string text;
    if (helper == "bytes") {
        text = MaelstrandApp::_format_bytes(input);
    } else if (helper == "speed") {
        text = MaelstrandApp::_format_speed(input);
    } else if (helper == "eta") {
        text = MaelstrandApp::_format_eta(input);
    } else {
        text = MaelstrandApp::_format_percent(input);
    }
    QCOMPARE(QString::fromStdString(text), expected);
}

// The text is first read as a list whose elements are separated by blanks, with braces, quotes or
// backslashes protecting blanks inside a path. If it is not a well-formed list, it is split into
// lines instead. File URLs are turned into paths after that.
void TransferRulesTest::drop_text_data() {
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("expected");  // paths joined by "|"
    const auto row = [](const char* name, const char* data, const char* expected) {
        QTest::newRow(name) << QString::fromUtf8(data) << QString::fromUtf8(expected);
    };
    row("braces keep blanks", "{C:/My Files/a.txt} C:/b.txt", "C:/My Files/a.txt|C:/b.txt");
    // Inside braces a backslash followed by t stays two characters, and a nested balanced pair of
    // braces belongs to the path.
    row("braces taken literally", "{/tmp/a\\tb {x}.txt}", "/tmp/a\\tb {x}.txt");
    // The backslash keeps the brace from being counted as the closing one, but it is not removed
    // from the result.
    row("escaped brace does not close", "{/tmp/a\\}b.txt}", "/tmp/a\\}b.txt");
    row("quotes with escapes", "\"/tmp/a b.txt\" \"C:\\\\x\\\\y.txt\"",
        "/tmp/a b.txt|C:\\x\\y.txt");
    row("escaped quote inside quotes", "\"/tmp/say \\\"hi\\\".txt\"", "/tmp/say \"hi\".txt");
    row("numeric escapes", "\"/tmp/\\x41\\u00e9\\101\\t.txt\"", "/tmp/A\u00e9A\t.txt");
    // A backslash before a blank keeps the path together. Before an x with no hex digits it just
    // disappears, so an unquoted C:\x becomes "C:x".
    row("bare backslash escapes", "/tmp/a\\ b.txt C:\\x", "/tmp/a b.txt|C:x");
    row("every list blank separates", "/a\t/b\n/c\r/d\v/e\f/f", "/a|/b|/c|/d|/e|/f");
    row("file url with escapes", "file:///C:/My%20Files/a.txt", "C:/My Files/a.txt");
    row("file url localhost", "file://localhost/C:/a.txt", "C:/a.txt");
    // "C:" stands where a host name would, but it is read as a drive; a true host name, as in the
    // next row, is kept as a //server/share path.
    row("file url drive authority", "file://C:/a.txt", "C:/a.txt");
    row("file url share", "file://server/share/a.txt", "//server/share/a.txt");
    // The fragment is cut off before the percent escapes are decoded, so %23 survives as "#" while
    // the bare "#" in the next row ends the path.
    row("file url escaped hash", "file:///home/u/a%23b.txt", "/home/u/a#b.txt");
    row("file url fragment cuts", "file:///home/u/a#b.txt", "/home/u/a");
    row("file url query dropped, any case", "FILE:///tmp/x.txt?y=1", "/tmp/x.txt");
    row("file url without authority", "file:/tmp/x.txt", "/tmp/x.txt");
    // The three bytes E2 82 AC decode to one character, the euro sign. A plus sign stays a plus
    // and does not become a blank.
    row("file url utf-8", "file:///tmp/%E2%82%AC%20+.txt", "/tmp/\u20ac +.txt");
    row("file url bad utf-8", "file:///tmp/%FF.txt", "/tmp/\ufffd.txt");
    row("file url in braces", "{file:///tmp/a%20b.txt}", "/tmp/a b.txt");
    row("file url unreadable authority", "file://[abc/x.txt", "//[abc/x.txt");
    // An element that leaves no path is dropped, and the ones after it are still taken.
    row("empty file url is no file", "file: file:// /tmp/ok", "/tmp/ok");
    row("only braces quotes and blanks", "{} \"\" { } {\"}", "");
    row("blank text", " \t\r\n ", "");
    // The brace never closes, so each line becomes one path: outer blanks and the stray brace are
    // removed, blanks inside are kept and empty lines are skipped.
    row("unbalanced brace splits lines", "{/tmp/a b.txt\n  /tmp/c d.txt  \r\n\n",
        "/tmp/a b.txt|/tmp/c d.txt");
    // Text directly after a closing brace makes the whole list ill-formed, so the single line
    // becomes one path. Only the leading brace is stripped; the inner one stays.
    row("close brace then text is ill-formed", "{/tmp/a}b /tmp/c", "/tmp/a}b /tmp/c");
    row("unclosed quote splits lines", "\"/tmp/a b\r/tmp/c", "/tmp/a b|/tmp/c");
    row("web address is not a file url", "https://example.com/a.txt", "https://example.com/a.txt");
}

void TransferRulesTest::drop_text() {
    QFETCH(QString, data);
    QFETCH(QString, expected);
    const std::string text = data.toStdString();
    QCOMPARE(QString::fromStdString(joined(MaelstrandApp::_extract_drop_paths(text))), expected);
}

// The row writer's own rules; which status an event gives is tested through the window.
void TransferRulesTest::row_updates() {
    TransferRow record;
    // The percentage is limited to 100, the size arrives as text, 1536 / 1024 gives 1.5 and 61
    // seconds gives 1:01.
    apply_transfer_update(record, {.filename = "a.bin",
                                   .direction = "Send",
                                   .status = "Streaming",
                                   .percent = 150.7,
                                   .size = "2048",
                                   .rate_bps = 1536,
                                   .eta_seconds = 61});
    auto texts = transfer_row_texts(record);
    QCOMPARE(QString::fromStdString(texts[PROGRESS_COLUMN]), QString("100%"));
    QCOMPARE(QString::fromStdString(texts[SIZE_COLUMN]), QString("2.0 KB"));
    QCOMPARE(QString::fromStdString(texts[SPEED_COLUMN]), QString("1.5 KB/s"));
    QCOMPARE(QString::fromStdString(texts[ETA_COLUMN]), QString("1:01"));

    // Empty texts and missing numbers leave fields; an empty size text is not a size of 0.
    apply_transfer_update(record, {.percent = -2, .size = ""});
    QCOMPARE(record.filename, std::string("a.bin"));
    QCOMPARE(record.status, std::string("Streaming"));
    QCOMPARE(record.percent, std::optional<std::int64_t>(0));
    QCOMPARE(record.size, std::optional<std::int64_t>(2048));
    QCOMPARE(record.rate_bps, std::optional<std::int64_t>(1536));

    // A size that is no number counts as 0; a finished row has no speed and no time left.
    apply_transfer_update(record, {.status = "Sent", .size = "lots", .rate_bps = 900});
    texts = transfer_row_texts(record);
    QCOMPARE(QString::fromStdString(texts[SIZE_COLUMN]), QString("0 B"));
    QCOMPARE(QString::fromStdString(texts[SPEED_COLUMN]), QString(""));
    QCOMPARE(QString::fromStdString(texts[ETA_COLUMN]), QString(""));

    // A row without a name or numbers yet.
    texts = transfer_row_texts({});
    QCOMPARE(QString::fromStdString(texts[FILE_COLUMN]), QString("File"));
    QCOMPARE(QString::fromStdString(texts[PROGRESS_COLUMN]), QString(""));
    QCOMPARE(QString::fromStdString(texts[SIZE_COLUMN]), QString("0 B"));
}

// The status follows mainly from the step: two rows share the phase "queued" and still differ. The
// "before" column matters when a cancel has been requested.
void TransferRulesTest::progress_statuses_data() {
    QTest::addColumn<QString>("payload");  // JSON text of a "transfer" event
    QTest::addColumn<QString>("before");   // the row's status before it
    QTest::addColumn<QString>("expected");
    const auto row = [](const char* name, const char* payload, const char* before,
                        const char* expected) {
        QTest::newRow(name) << payload << before << expected;
    };
    row("hash pass", R"({"direction":"send","step":"hashing","phase":"queued","percent":40})", "",
        "Preparing");
    row("older peer first", R"({"direction":"send","step":"encrypting","phase":"queued"})", "",
        "Encrypting");
    row("older peer chunks", R"({"direction":"send","step":"uploaded","phase":"sending"})", "",
        "Uploading");
    row("streamed", R"({"direction":"send","step":"streamed","phase":"sending"})", "", "Streaming");
    row("waiting for direct", R"({"direction":"send","step":"direct_wait","phase":"waiting"})",
        "Preparing", "Uploading");
    row("sent directly", R"({"direction":"send","step":"sent_direct","phase":"done"})", "", "Sent");
    row("resuming", R"({"direction":"receive","step":"resuming","phase":"receiving"})", "Queued",
        "Resuming");
    // A direct transfer at 100 percent goes on reading "Streaming", while a relay download at 100
    // changes to "Verifying" in a later row.
    row("direct download at 100",
        R"({"direction":"receive","step":"direct","phase":"direct","percent":100})", "",
        "Streaming");
    row("relay fallback", R"({"direction":"receive","step":"fallback","phase":"receiving"})", "",
        "Downloading");
    row("relay download at 100",
        R"({"direction":"receive","step":"downloaded","phase":"receiving","percent":100})", "",
        "Verifying");
    // The file name contains words that belong to other statuses. The step alone must decide, so
    // the result is "Downloading".
    row("words of the name count for nothing",
        R"({"direction":"receive","step":"downloaded","text":"Downloaded streaming-resuming.txt: 5%","percent":5})",
        "", "Downloading");
    // A progress event that was already on its way may not overwrite the pending cancel; only a
    // final step, as in the next row, replaces it.
    row("being cancelled stays so",
        R"({"direction":"receive","step":"downloaded","phase":"receiving","percent":50})",
        "Canceling", "Canceling");
    row("final line ends a cancel request", R"({"direction":"send","step":"sent","phase":"done"})",
        "Canceling", "Sent");
}

// Only the status of the current row is filled in, so the result can depend on nothing but the
// event and that status.
void TransferRulesTest::progress_statuses() {
    QFETCH(QString, payload);
    QFETCH(QString, before);
    QFETCH(QString, expected);
    TransferRow current;
    current.status = before.toStdString();
    const std::string status =
        transfer_status_for_progress(json::parse(payload.toStdString()), current);
    QCOMPARE(QString::fromStdString(status), expected);
}

// Needs no window platform: the functions under test work on plain values, so no QApplication is
// created.
QTEST_GUILESS_MAIN(TransferRulesTest)
#include "test_transfer_rules.moc"
