// The desktop client's dispatcher and event pump, on the real window: every event type with its
// reaction as one table, the status colour rule, the offer reaction's question, hostile payloads
// that must not stop the pump, the modal rule of the offer question, and the lenient number
// helpers.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>

#include <filesystem>
#include <functional>

#include "client_gui/tests/support/gui_fixture.h"
#include "client_gui/window.h"
#include "core/crypto.h"
#include "state/contacts.h"

using namespace maelstrand;
using namespace maelstrand::gui;
using namespace maelstrand::gui::test;

namespace {

// The colour and weight of the chat text at the first occurrence of `needle`.
struct ChatStyle {
    // The "#rrggbb" form that QColor::name() gives; null when the needle was not found, so a
    // comparison with a real colour fails.
    QString colour;
    bool bold = false;
};

ChatStyle chat_style_at(const QTextEdit* chat, const QString& needle) {
    QString text = chat->document()->toPlainText();
    int at = text.indexOf(needle);
    if (at < 0)
        return {};
    QTextCursor cursor(chat->document());
    // charFormat() describes the character before the cursor, so the cursor goes one past the
    // start of the match. For a match at 10 it stands at 11 and reads character 10; at 10 it would
    // read the style of the text before the match.
    cursor.setPosition(at + 1);
    QTextCharFormat format = cursor.charFormat();
    return {format.foreground().color().name(), format.font().bold()};
}

// The status text of the transfers list row of `id`, or "" when there is no such row.
QString row_status(MaelstrandApp& app, const QString& id) {
    for (int index = 0; index < app.transfer_tree->topLevelItemCount(); ++index) {
        auto* item = app.transfer_tree->topLevelItem(index);
        // The id sits in the user data of column 0, while the status text is what column 2 shows.
        if (item->data(0, Qt::UserRole).toString() == id)
            return item->text(2);
    }
    return {};
}

// One row of the table. dispatcher_table runs arrange on a fresh window, posts the event, makes
// the checks common to all rows, and then runs check.
struct DispatchCase {
    const char* name;
    const char* type;
    json payload;
    // What the chat gains (checked as "contains", in this order); empty: nothing at all.
    std::vector<std::string> added;
    std::string status;  // empty: the status stays "Offline"
    const char* colour;  // the status label's colour afterwards
    // An empty function tests as false and is skipped, so a row may end after its colour.
    std::function<void(TestWindow&)> arrange = {};
    // A QCOMPARE that fails in here marks the test as failed but returns from this function, not
    // from dispatcher_table.
    std::function<void(TestWindow&)> check = {};
};

// Built once, on the first call. The data function and the test both read this one vector, so an
// index taken in one names the same case in the other.
const std::vector<DispatchCase>& dispatch_cases() {
    static const std::vector<DispatchCase> cases = {
        {"connected", "connected", json::object(), {}, "Waiting for peer", MUTED},
        {"invite_created",
         "invite_created",
         {{"code", "QMD1-invite-text"}, {"relay_url", "http://127.0.0.1:9/"}},
         {"Invite created and copied to the clipboard."},
         "Invite ready",
         MUTED,
         {},
         [](TestWindow& w) {
             QCOMPARE(w->pair_code(), std::string("QMD1-invite-text"));
             QCOMPARE(w->relay_url(), std::string("http://127.0.0.1:9/"));
             // The clipboard belongs to the whole desktop and not to the window, so this row
             // replaces what was on it.
             QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("QMD1-invite-text"));
         }},
        {"invite_created without a relay keeps the field",
         "invite_created",
         {{"code", "QMD1-other"}, {"relay_url", ""}},
         {"Invite created"},
         "Invite ready",
         MUTED,
         [](TestWindow& w) { w->set_relay_url("http://127.0.0.1:7"); },
         [](TestWindow& w) { QCOMPARE(w->relay_url(), std::string("http://127.0.0.1:7")); }},
        {"ready",
         "ready",
         {{"fingerprint", "FP-1234"}, {"text", "Securely paired."}},
         {"Securely paired."},
         "Encrypted session active",
         GREEN,
         {},
         [](TestWindow& w) {
             QCOMPARE(w->fingerprint_label->text(), QStringLiteral("Session fingerprint: FP-1234"));
             QVERIFY(w->send_button->isEnabled());
             QVERIFY(w->attach_button->isEnabled());
             QVERIFY(w->contacts.empty());  // no connection, no contact
         }},
        {"ready without a fingerprint saves the pending contact",
         "ready",
         {{"text", "Paired."}},
         {"Paired."},
         "Encrypted session active",
         GREEN,
         [](TestWindow& w) { w->set_pending_contact_invite(PairInvite{generate_pair_code()}); },
         [](TestWindow& w) {
             // A payload without a fingerprint still rewrites the label: the prefix stays with
             // nothing after it.
             QCOMPARE(w->fingerprint_label->text(), QStringLiteral("Session fingerprint: "));
             QCOMPARE(w->contacts.size(), std::size_t(1));
             QCOMPARE(json_text(w->contacts[0], "name"), std::string("Peer"));
             // The contact is known by the session id of the invite's pair code. The pending
             // invite must still be set after the save, since it is read here.
             QCOMPARE(w->pending_contact_id, w->pending_contact_invite()->pair_code.session_id);
             QCOMPARE(w->contact_tree->topLevelItem(0)->text(1), QStringLiteral("Now"));
         }},
        {"peer",
         "peer",
         {{"name", "Bob"}, {"text", "Peer identified as Bob."}},
         {"Peer identified as Bob."},
         "",
         MUTED,
         {},
         [](TestWindow& w) {
             QCOMPARE(w->peer_name, std::string("Bob"));
             QCOMPARE(w->peer_label->text(), QStringLiteral("# Bob"));
         }},
        {"peer without a name",
         "peer",
         {{"name", ""}},
         {},
         "",
         MUTED,
         {},
         [](TestWindow& w) { QCOMPARE(w->peer_label->text(), QStringLiteral("# Peer")); }},
        {"chat is plain text in the remote style",
         "chat",
         {{"message", {{"text", "<b>hi</b> &amp; <a href='x'>link</a>"}}}},
         {"Peer  ", "<b>hi</b> &amp; <a href='x'>link</a>"},
         "",
         MUTED,
         {},
         [](TestWindow& w) {
             // A chat line carries two styles, a bold coloured name and a body in the normal text
             // colour. The needle "<b>hi" can be found only if the tags were inserted as literal
             // characters and not read as markup.
             auto name = chat_style_at(w->chat, QStringLiteral("Peer  "));
             QCOMPARE(name.colour, QString::fromLatin1(REMOTE_NAME));
             QVERIFY(name.bold);
             QCOMPARE(chat_style_at(w->chat, QStringLiteral("<b>hi")).colour,
                      QString::fromLatin1(TEXT));
         }},
        {"chat with an empty text", "chat", {{"message", {{"text", ""}}}}, {}, "", MUTED},
        {"chat_sent in the local style",
         "chat_sent",
         {{"message", {{"text", "sent line"}}}},
         {"You  ", "sent line"},
         "",
         MUTED,
         {},
         [](TestWindow& w) {
             QCOMPARE(chat_style_at(w->chat, QStringLiteral("You  ")).colour,
                      QString::fromLatin1(YELLOW));
         }},
        {"transfer",
         "transfer",
         {{"id", "f1"},
          {"direction", "receive"},
          {"filename", "a.txt"},
          {"percent", 40},
          {"size", 2048},
          {"text", "Downloading a.txt 40%"}},
         {},
         "",
         MUTED,
         {},
         [](TestWindow& w) {
             // The two places show different texts: the list gets a short state worked out from
             // the event, the progress label the event's own text.
             QCOMPARE(row_status(w.app(), QStringLiteral("f1")), QStringLiteral("Downloading"));
             QCOMPARE(w->progress->text(), QStringLiteral("Downloading a.txt 40%"));
         }},
        {"received",
         "received",
         {{"id", "f1"},
          {"filename", "a.txt"},
          {"size", 2048},
          {"path", "/tmp/a.txt"},
          {"text", "Received a.txt"}},
         {"Peer  ", "Received a.txt"},
         "",
         MUTED,
         [](TestWindow& w) { w->progress->setText(QStringLiteral("busy")); },
         [](TestWindow& w) {
             QCOMPARE(row_status(w.app(), QStringLiteral("f1")), QStringLiteral("Received"));
             QCOMPARE(w->transfers["f1"].path, std::string("/tmp/a.txt"));
             // The payload has no percentage; the 100 comes from the handler.
             QCOMPARE(w->transfers["f1"].percent, std::optional<std::int64_t>(100));
             // The arrange step wrote "busy" here, so an empty label proves that the event cleared
             // it.
             QVERIFY(w->progress->text().isEmpty());
             QCOMPARE(chat_style_at(w->chat, QStringLiteral("Received a.txt")).colour,
                      QString::fromLatin1(GREEN));
         }},
        {"cancelled",
         "cancelled",
         {{"id", "f2"},
          {"filename", "b.bin"},
          {"direction", "send"},
          {"size", 10},
          {"text", "Canceled b.bin"}},
         {"Canceled b.bin"},
         "",
         MUTED,
         {},
         [](TestWindow& w) {
             QCOMPARE(row_status(w.app(), QStringLiteral("f2")), QStringLiteral("Canceled"));
             // The event says "send" and the row stores "Send", so code that compares directions
             // must know which of the two it holds.
             QCOMPARE(w->transfers["f2"].direction, std::string("Send"));
             // The rate is set to zero rather than left without a value, although the payload
             // names none.
             QCOMPARE(w->transfers["f2"].rate_bps, std::optional<std::int64_t>(0));
         }},
        {"error",
         "error",
         {{"text", "Relay unreachable."}},
         {"Error: Relay unreachable."},
         "Needs attention",
         RED,
         {},
         [](TestWindow& w) {
             QCOMPARE(chat_style_at(w->chat, QStringLiteral("Error: Relay")).colour,
                      QString::fromLatin1(RED));
             // Without an id the error belongs to no transfer, so it must not create a row.
             QVERIFY(w->transfers.empty());
         }},
        {"error naming a transfer",
         "error",
         {{"text", "Upload failed."}, {"id", "f3"}, {"filename", "c.txt"}, {"direction", "send"}},
         {"Error: Upload failed."},
         "Needs attention",
         RED,
         {},
         [](TestWindow& w) {
             // No earlier event mentioned f3: the error itself creates the row from its id, file
             // name and direction.
             QCOMPARE(row_status(w.app(), QStringLiteral("f3")), QStringLiteral("Failed"));
         }},
        {"log", "log", {{"text", "A note."}}, {"A note."}, "", MUTED},
        {"log without text", "log", json::object(), {}, "", MUTED},
        {"unknown type", "surprise", {{"text", "never shown"}}, {}, "", MUTED},
        {"offer declined without a session",
         "file_offer",
         {{"offer", {{"file_id", "f4"}, {"filename", "d.pdf"}, {"size", 1536}}}},
         {"Peer  ", "Offered d.pdf (1.5 KB)"},
         "",
         MUTED,
         [](TestWindow& w) { w.dialogs().answers = {false}; },
         [](TestWindow& w) {
             QCOMPARE(w.dialogs().calls.back().title, std::string("Incoming file"));
             // The size is shown in units of 1024 bytes: 1536 / 1024 = 1.5 KB.
             QCOMPARE(w.dialogs().calls.back().text, std::string("Download d.pdf (1.5 KB)?"));
             QCOMPARE(row_status(w.app(), QStringLiteral("f4")), QStringLiteral("Declined"));
             // Declining changes the row's status but keeps the offer itself on record.
             QCOMPARE(w->transfer_offers.count("f4"), std::size_t(1));
         }},
        {"offer accepted without a session stays offered",
         "file_offer",
         {{"offer", {{"file_id", "f5"}, {"filename", ""}}}},
         {"Offered file (0 B)"},
         "",
         MUTED,
         [](TestWindow& w) { w.dialogs().answers = {true}; },
         [](TestWindow& w) {
             // A yes cannot start a download without a session, so the row stays at "Offered".
             // This payload also covers the defaults: an empty file name is shown as "file" and a
             // missing size as 0 B.
             QCOMPARE(row_status(w.app(), QStringLiteral("f5")), QStringLiteral("Offered"));
         }},
        {"offer without a file id makes no row",
         "file_offer",
         {{"offer", {{"filename", "e.txt"}, {"size", "12"}}}},
         {"Offered e.txt (12 B)"},
         "",
         MUTED,
         {},
         [](TestWindow& w) {
             // The question is asked even without an id, but there is no key to store a row or an
             // offer under. The size arrives as the text "12" and is still read as 12 bytes.
             QCOMPARE(w.dialogs().calls.back().kind, std::string("question"));
             QCOMPARE(w->transfer_tree->topLevelItemCount(), 0);
             QVERIFY(w->transfer_offers.empty());
         }},
        {"chat whose message is not a map",
         "chat",
         {{"message", "just text"}},
         {"Ignored a \"chat\" event"},
         "",
         MUTED},
        {"offer whose size is not a number",
         "file_offer",
         {{"offer", {{"file_id", "f6"}, {"filename", "f.txt"}, {"size", "lots"}}}},
         {"Ignored a \"file_offer\" event"},
         "",
         MUTED,
         {},
         [](TestWindow& w) {
             // The size must be found unusable before anything is stored or asked: a row or a
             // question left behind would belong to an event that the chat reports as ignored.
             QVERIFY(w->transfers.empty());
             QVERIFY(w.dialogs().calls.empty());
         }},
        {"payload that is not a map", "peer", json::array({1, 2}), {}, "", MUTED},
    };
    return cases;
}

// Every chat line after the opening ones.
std::string chat_after(TestWindow& window, std::size_t start) {
    // Here start is a length in bytes measured earlier on the same std::string form, so it also
    // fits text outside ASCII. It must not exceed the present length, or substr throws; that holds
    // as long as the chat only grows.
    return window.chat_text().substr(start);
}

}  // namespace

// All tests share one client home, but each builds its own window, so state in memory starts
// afresh and only files could carry over.
class TestGuiDispatcher : public QObject {
    Q_OBJECT

  private:
    // Empty until initTestCase, which Qt Test runs before the other slots, so init may dereference
    // it.
    std::optional<ClientHome> home_;

  private Q_SLOTS:
    void initTestCase() { home_.emplace(); }
    // Runs before each test function and each data row, so settings written by one window do not
    // reach the next. Removing a file that does not exist is no error.
    void init() { std::filesystem::remove(home_->config_file()); }

    // Passes the index of a case and not the case itself, as a column type must be known to Qt's
    // meta-type system. The case name becomes the row's tag in the test report.
    void dispatcher_table_data() {
        QTest::addColumn<int>("index");
        const auto& cases = dispatch_cases();
        for (std::size_t index = 0; index < cases.size(); ++index)
            QTest::newRow(cases[index].name) << static_cast<int>(index);
    }

    void dispatcher_table() {
        QFETCH(int, index);
        const DispatchCase& c = dispatch_cases()[static_cast<std::size_t>(index)];
        TestWindow window;
        // The offer rows expect the question, so automatic download must be off before the event
        // arrives.
        window->auto_download_check->setChecked(false);
        if (c.arrange)
            c.arrange(window);
        // Measured after arrange, so chat lines that the preparation causes do not count as the
        // event's.
        std::size_t before = window.chat_text().size();

        // Through the queue, as every event arrives, then one more to prove the pump goes on.
        window->events->post(c.type, c.payload);
        // The queue keeps its order, so once "after" is visible the event before it has been dealt
        // with. That gives even the rows that add nothing to the chat a definite moment to check.
        window->events->post("log", {{"text", "after"}});
        QTRY_VERIFY_WITH_TIMEOUT(window.chat_text().find("after") != std::string::npos, 5000);

        std::string added = chat_after(window, before);
        // Drops the marker line. The last match is taken, so an "after" in the event's own text
        // would not cut the result short.
        added = added.substr(0, added.rfind("after"));
        // The loop below passes trivially for an empty list, so silence needs its own exact
        // comparison.
        if (c.added.empty()) {
            QCOMPARE(added, std::string());
        }
        std::size_t at = 0;
        for (const auto& part : c.added) {
            // Each search starts where the previous part was found, which enforces the order. The
            // start is not moved past that part, so two equal entries in the list would both match
            // the same place.
            at = added.find(part, at);
            QVERIFY2(at != std::string::npos, (part + " not in: " + added).c_str());
        }
        QCOMPARE(window->status(), c.status.empty() ? std::string("Offline") : c.status);
        QCOMPARE(window->status_colour, std::string(c.colour));
        if (c.check)
            c.check(window);
    }

    // Calls the handler directly, without the queue, so each event has taken full effect before
    // the next line.
    void status_stays_red_until_the_next_ready() {
        TestWindow window;
        window->_handle_event("ready", {{"text", "first"}});
        window->_handle_event("error", {{"text", "bad"}});
        window->_handle_event("connected", json::object());
        window->_handle_event("log", {{"text", "still bad"}});
        // The text and the colour part ways here: "connected" changes the text as usual, but its
        // muted colour, seen in the table, does not replace the red. Only the next "ready" does.
        QCOMPARE(window->status(), std::string("Waiting for peer"));
        QCOMPARE(window->status_colour, std::string(RED));
        window->_handle_event("ready", {{"text", "again"}});
        QCOMPARE(window->status_colour, std::string(GREEN));
    }

    // While the offer question is open, events posted meanwhile wait in the queue, even though
    // the question's nested event loop runs the wake-up their posting asks for; they follow in
    // order once it closes.
    void offer_question_holds_other_events_until_it_closes() {
        TestWindow window(true);  // Qt's own question box, with its nested event loop
        window->auto_download_check->setChecked(false);
        std::string seen_while_open;
        bool question_seen = false;
        // The open question blocks the code that handles the offer, so the test needs something
        // that runs inside the nested event loop. The timer does, and both looks at the window and
        // closes the box from there.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // The timer fires before the box opens and may fire again while it closes; the flag
            // makes the steps below happen once.
            if (!box || question_seen)
                return;
            question_seen = true;
            // The queue is empty now, so this post wakes the pump inside the nested loop.
            window->events->post("log", {{"text", "first while open"}});
            window->events->post("log", {{"text", "second while open"}});
            // Several rounds give the wake-up time to be delivered. Without them the missing lines
            // would prove nothing, as the pump might not have been called yet.
            for (int round = 0; round < 5; ++round)
                QCoreApplication::processEvents();
            // Taken before the click, since closing the box lets the waiting events through.
            seen_while_open = window.chat_text();
            box->button(QMessageBox::No)->click();
        });
        // Must be running before the offer is handled, or nothing would answer the question.
        poll.start(10);

        window->events->post("file_offer",
                             {{"offer", {{"file_id", "m1"}, {"filename", "m.txt"}, {"size", 3}}}});
        QTRY_VERIFY_WITH_TIMEOUT(window.chat_text().find("second while open") != std::string::npos,
                                 10000);
        // Without this the test could not tell a held queue from a question that never opened.
        QVERIFY(question_seen);
        QVERIFY(seen_while_open.find("Offered m.txt") != std::string::npos);
        // Both posted texts end in "while open", so one search rules out either of them.
        QVERIFY(seen_while_open.find("while open") == std::string::npos);
        std::string chat = window.chat_text();
        // A missing text gives npos, the largest value, so a missing left side fails the
        // comparison too. The right sides are covered by the wait above, which needs the second
        // line, and by the next check.
        QVERIFY(chat.find("Offered m.txt") < chat.find("first while open"));
        QVERIFY(chat.find("first while open") < chat.find("second while open"));
        QCOMPARE(row_status(window.app(), QStringLiteral("m1")), QStringLiteral("Declined"));
    }

    // _safe_int, _optional_int and _timestamp_expired (60 s of grace) of the same values.
    void number_helpers_data() {
        // Text values carry their own JSON quotes: "\" 12 \"" parses to a string with a space on
        // both sides, while "7" parses to a number.
        QTest::addColumn<QString>("value");  // JSON text; "absent" for a missing value
        QTest::addColumn<qlonglong>("safe");
        // Kept as text so that an empty cell can stand for no value, which a number column could
        // not tell from 0.
        QTest::addColumn<QString>("optional");  // "" for absent
        QTest::addColumn<bool>("expired");
        auto now = static_cast<qlonglong>(unix_seconds());
        auto at = [now](qlonglong offset) { return QString::number(now + offset); };
        // Read as a time, 7 is a few seconds after the start of 1970, so the small numbers all
        // count as expired.
        QTest::newRow("integer") << "7" << 7LL << "7" << true;
        QTest::newRow("text of an integer") << "\" 12 \"" << 12LL << "12" << true;
        QTest::newRow("signed text") << "\"-3\"" << -3LL << "-3" << true;
        // Numbers lose their fraction toward zero, so 2.9 gives 2 and -2.9 gives -2, not -3.
        QTest::newRow("fraction cut toward zero") << "2.9" << 2LL << "2" << true;
        QTest::newRow("negative fraction") << "-2.9" << -2LL << "-2" << true;
        // Text is stricter than a number: it must be a whole integer, so "7.5" is not cut to 7 but
        // counts as no value. A value that cannot be read is never expired.
        QTest::newRow("text of a fraction") << "\"7.5\"" << 0LL << "" << false;
        QTest::newRow("letter") << "\"a\"" << 0LL << "" << false;
        QTest::newRow("empty text") << "\"\"" << 0LL << "" << false;
        QTest::newRow("list") << "[1]" << 0LL << "" << false;
        QTest::newRow("map") << "{\"a\":1}" << 0LL << "" << false;
        QTest::newRow("null") << "null" << 0LL << "" << false;
        QTest::newRow("absent") << "absent" << 0LL << "" << false;
        QTest::newRow("a minute ago") << at(-60) << now - 60 << at(-60) << true;
        // The grace makes a time count as expired up to 60 s early. With the clock at 1000, 1060
        // is already expired and 1063 is not. A second that passes during the test only moves this
        // row further into the expired range.
        QTest::newRow("60 s ahead") << at(60) << now + 60 << at(60) << true;
        QTest::newRow("60 s ahead as text") << "\"" + at(60) + "\"" << now + 60 << at(60) << true;
        // 61 s would be the edge; 63 keeps a second that ticks during the test from flipping it.
        QTest::newRow("63 s ahead") << at(63) << now + 63 << at(63) << false;
    }

    void number_helpers() {
        QFETCH(QString, value);
        QFETCH(qlonglong, safe);
        QFETCH(QString, optional);
        QFETCH(bool, expired);
        // A default json is null, so "absent" and "null" hand the helpers the same value.
        json parsed = value == QStringLiteral("absent") ? json() : json::parse(value.toStdString());
        QCOMPARE(static_cast<qlonglong>(MaelstrandApp::_safe_int(parsed)), safe);
        // The second call, with 5 as the fallback, separates a value read from one replaced: "7"
        // gives 7 both times, while "7.5" gives 0 and then 5.
        QCOMPARE(static_cast<qlonglong>(MaelstrandApp::_safe_int(parsed, 5)),
                 optional.isEmpty() ? 5LL : safe);
        auto got = MaelstrandApp::_optional_int(parsed);
        // QString() equals an empty string in this comparison, so no value matches an empty cell.
        QCOMPARE(got ? QString::number(*got) : QString(), optional);
        QCOMPARE(MaelstrandApp::_timestamp_expired(parsed), expired);
    }
};

// Creates the QApplication that the windows need and then runs the private slots. The include
// after it brings in the meta-object code, which a Q_OBJECT class defined in a .cpp file requires.
QTEST_MAIN(TestGuiDispatcher)
#include "test_gui_dispatcher.moc"
