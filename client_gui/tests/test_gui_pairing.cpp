// Pairing the desktop client with a peer, as a user does it: Create asks the real account
// service for an invite, the command-line client takes it as the peer, both sides pair on the
// real relay, chat both ways and move files; the contact is saved, and a second run of the
// window reconnects from it after renewing its relay access at the account service.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>
#include <QTreeWidget>

#include <fstream>

#include "client_gui/tests/support/gui_fixture.h"
#include "client_gui/window.h"
#include "state/config.h"
#include "state/contacts.h"
#include "tests/support/files.h"

using namespace maelstrand;
using namespace maelstrand::gui;
using namespace maelstrand::gui::test;
using namespace std::chrono_literals;

namespace {

// Gives the colour of the first character of the first place `needle` occurs in the chat, as a
// "#rrggbb" name, or a null string when the text is absent. Later occurrences are not looked at,
// so the needle must be one whose first hit is the wanted one.
QString chat_colour_at(const QTextEdit* chat, const QString& needle) {
    int at = chat->document()->toPlainText().indexOf(needle);
    if (at < 0)
        return {};
    QTextCursor cursor(chat->document());
    // A cursor's charFormat describes the character before it, so position at + 1 reads the
    // needle's own first character. With a hit at 12 the cursor stands at 13; at 12 it would
    // report the colour of whatever precedes the needle.
    cursor.setPosition(at + 1);
    return cursor.charFormat().foreground().color().name();
}

// Finds the transfer by exact match on column 0 and returns the status text in column 2. Until the
// row exists the result is a null string, which equals none of the expected statuses, so the
// polling macros simply try again.
QString row_status(MaelstrandApp& app, const std::string& filename) {
    for (int index = 0; index < app.transfer_tree->topLevelItemCount(); ++index) {
        auto* item = app.transfer_tree->topLevelItem(index);
        if (item->text(0).toStdString() == filename)
            return item->text(2);
    }
    return {};
}

// The stream is a temporary that is flushed and closed at the end of its statement, so the file is
// complete before its path reaches the peer. Binary mode keeps the size equal to content.size(),
// which the download question shows.
std::filesystem::path write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

}  // namespace

// The slots form one story and run in declaration order: each builds on the pairing, chat and
// files left by the ones before it. Moving a slot, or running a later one alone, takes away the
// state it needs.
class TestGuiPairing : public QObject {
    Q_OBJECT

  private:
    // Members are destroyed in reverse order, so the services declared first outlive the home, the
    // window and the peer that use them. The optionals let initTestCase build them one by one and
    // let the second run replace the window and peer.
    std::optional<Services> services_;
    std::optional<ClientHome> home_;
    std::optional<TestWindow> window_;
    std::optional<CliPeer> peer_;
    // Set by the first slot and kept to the end: the peer joins with this same text in both runs.
    std::string invite_;
    // Taken before the window exists, as the lower bound for the contact's connection time.
    std::int64_t started_at_ = 0;

    // Valid only while window_ holds a value. References and widget pointers obtained through it
    // do not survive window_.reset(), so the second run has to fetch them again.
    MaelstrandApp& app() { return window_->app(); }
    std::filesystem::path downloads() const { return home_->path() / "downloads"; }
    std::filesystem::path peer_files() const { return home_->path() / "peer-files"; }

  private Q_SLOTS:
    // The services come first because the home is built from their credential. The window is
    // pointed at them and given its name and download folder before any slot clicks a button.
    void initTestCase() {
        services_.emplace();
        home_.emplace(services_->credential());
        std::filesystem::create_directories(peer_files());
        started_at_ = unix_seconds();
        window_.emplace();
        window_->use_services(*services_);
        app().display_name_entry->setText(QStringLiteral("Alice"));
        app().save_dir_entry->setText(QString::fromStdString(downloads().string()));
    }

    // Peer and window go while the services still run; services_ and home_ follow when the test
    // object is destroyed. Resetting an empty optional does nothing, so this also works if a slot
    // stopped between a reset and an emplace.
    void cleanupTestCase() {
        peer_.reset();
        window_.reset();
    }

    // The first status is compared directly after the click, without polling, so the click handler
    // itself must set it before returning. Only the answer from the account service is waited for.
    void create_puts_an_invite_in_the_field_and_on_the_clipboard() {
        QTest::mouseClick(app().create_button, Qt::LeftButton);
        QCOMPARE(app().status(), std::string("Creating invite..."));
        QTRY_COMPARE_WITH_TIMEOUT(app().status(), std::string("Invite ready"), 30000);
        invite_ = app().pair_code();
        QVERIFY(invite_.starts_with("QMD1-"));
        QCOMPARE(QGuiApplication::clipboard()->text().toStdString(), invite_);
        // Parsing the invite shows that it is more than a well-formed prefix: it must name the
        // relay of this test's own services and carry both a relay token and a contact token.
        PairInvite parsed = parse_invite(invite_);
        QCOMPARE(parsed.relay_url, services_->relay_url());
        QVERIFY(!parsed.relay_token.empty());
        QVERIFY(!parsed.contact_token.empty());
    }

    // The peer process is started before the window connects, so the window's wait has someone to
    // pair with. The fingerprint is then read from two independent places, the peer's event output
    // and the window's label.
    void both_sides_pair_with_the_same_fingerprint() {
        peer_.emplace(invite_, "Bob", peer_files());
        QVERIFY2(window_->connect_and_wait(), window_->chat_text().c_str());
        QCOMPARE(app().status_colour, std::string(GREEN));
        auto ready = peer_->wait_for_event("ready");
        // Must come before *ready is read, since a timeout leaves nothing to dereference. The
        // peer's whole output is the failure message.
        QVERIFY2(ready, peer_->output().c_str());
        std::string fingerprint = json_text(*ready, "fingerprint");
        // Without this check an empty fingerprint on both sides would compare equal and pass.
        QVERIFY(!fingerprint.empty());
        QCOMPARE(app().fingerprint_label->text().toStdString(),
                 "Session fingerprint: " + fingerprint);
        // Polled because the peer's name can arrive after the session has been reported as
        // connected.
        QTRY_COMPARE_WITH_TIMEOUT(app().peer_label->text(), QStringLiteral("# Bob"), 20000);
        QVERIFY(peer_->wait_for_event("peer", "Alice"));
        QVERIFY(app().send_button->isEnabled());
    }

    // Each line is awaited at the other end before the next is sent. That makes the order checked
    // further down certain and not a matter of timing.
    void chat_lines_both_ways_in_order_and_style() {
        window_->type_message(QStringLiteral("first from Alice"));
        // Read without waiting: sending has to empty the input as part of handling the key.
        QVERIFY(app().message_input->toPlainText().isEmpty());
        QVERIFY2(peer_->wait_for_event("chat", "first from Alice"), peer_->output().c_str());
        peer_->say("reply from Bob");
        QTRY_VERIFY_WITH_TIMEOUT(window_->chat_text().find("reply from Bob") != std::string::npos,
                                 20000);
        // Shift+Return breaks the line; the message keeps it, and only the ends are trimmed.
        QTest::keyClicks(app().message_input, QStringLiteral("  two"));
        QTest::keyClick(app().message_input, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(app().message_input, QStringLiteral("lines  "));
        QTest::keyClick(app().message_input, Qt::Key_Return);
        // The peer's needle holds a backslash and an n, the way JSON text writes a line break. The
        // window's own text is searched for a real line break instead.
        QVERIFY(peer_->wait_for_event("chat", "two\\nlines"));
        QTRY_VERIFY_WITH_TIMEOUT(window_->chat_text().find("two\nlines") != std::string::npos,
                                 20000);

        std::string chat = window_->chat_text();
        auto first = chat.find("first from Alice");
        auto reply = chat.find("reply from Bob");
        auto last = chat.find("two\nlines");
        // find returns npos, the largest value, for missing text, so the chain also fails if
        // either of the first two lines is absent. The last one was waited for just above.
        QVERIFY(first < reply && reply < last);
        // rfind with a start position searches backwards, so this looks for the sender's label
        // ahead of the message and not merely somewhere in the chat.
        QVERIFY(chat.rfind("You  ", first) != std::string::npos);
        QVERIFY(chat.rfind("Bob  ", reply) > first);
        // The two blanks belong to the sender label. They keep the needle from matching the "Bob"
        // that ends "reply from Bob", which has the ordinary text colour.
        QCOMPARE(chat_colour_at(app().chat, QStringLiteral("Bob  ")),
                 QString::fromLatin1(REMOTE_NAME));
        QCOMPARE(chat_colour_at(app().chat, QStringLiteral("You  ")), QString::fromLatin1(YELLOW));
        QCOMPARE(chat_colour_at(app().chat, QStringLiteral("reply from Bob")),
                 QString::fromLatin1(TEXT));

        // Blanks and line breaks alone send nothing and stay in the input.
        QTest::keyClick(app().message_input, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(app().message_input, QStringLiteral("   "));
        QTest::keyClick(app().message_input, Qt::Key_Return);
        // The input must be exactly as typed, so the trimming applied to a sent message may not be
        // written back when nothing is sent.
        QCOMPARE(app().message_input->toPlainText(), QStringLiteral("\n   "));
        app().message_input->clear();
    }

    // Three files go from peer to window, one for each way an offer can end. Each has its own name
    // because row_status returns the first row that matches.
    void offers_download_at_once_or_after_the_question() {
        // Auto-download on: straight into the download folder.
        auto auto_file = write_file(peer_files() / "auto.txt", "automatic download");
        peer_->say("/send " + auto_file.string());
        QTRY_COMPARE_WITH_TIMEOUT(row_status(app(), "auto.txt"), QStringLiteral("Received"), 60000);
        // The list of calls covers the window's whole life so far, so this also says that pairing
        // and chatting raised no dialog.
        QVERIFY(window_->dialogs().calls.empty());
        QCOMPARE(maelstrand::test::read_whole_file(downloads() / "auto.txt"),
                 std::string("automatic download"));

        // Auto-download off, the user says no: declined, and the sender hears of it.
        window_->toggle_auto_download();
        QVERIFY(!app().auto_download());
        // Set before the peer makes its offer, because the question is answered from this list as
        // soon as it is asked.
        window_->dialogs().answers = {false};
        auto declined = write_file(peer_files() / "declined.txt", "not wanted");
        peer_->say("/send " + declined.string());
        QTRY_COMPARE_WITH_TIMEOUT(row_status(app(), "declined.txt"), QStringLiteral("Declined"),
                                  60000);
        // "not wanted" is 10 bytes long, hence "10 B"; changing the file's content changes this
        // text.
        QCOMPARE(window_->dialogs().calls.back().text,
                 std::string("Download declined.txt (10 B)?"));
        // The refusal must reach the peer too, so its log is awaited before the download folder is
        // checked for the absent file.
        QVERIFY2(peer_->wait_for_event("log", "declined"), peer_->output().c_str());
        QVERIFY(!std::filesystem::exists(downloads() / "declined.txt"));

        // Auto-download off, the user says yes.
        window_->dialogs().answers = {true};
        auto accepted = write_file(peer_files() / "accepted.txt", "wanted after all");
        peer_->say("/send " + accepted.string());
        QTRY_COMPARE_WITH_TIMEOUT(row_status(app(), "accepted.txt"), QStringLiteral("Received"),
                                  60000);
        QCOMPARE(maelstrand::test::read_whole_file(downloads() / "accepted.txt"),
                 std::string("wanted after all"));
        window_->toggle_auto_download();
    }

    void the_contact_is_saved_with_its_connection_time() {
        QCOMPARE(app().contacts.size(), std::size_t(1));
        const json& contact = app().contacts[0];
        QCOMPARE(json_text(contact, "name"), std::string("Bob"));
        std::int64_t last = _safe_int(contact["last_connected_at"]);
        // Both ends are inclusive because the times are whole seconds: connecting in the same
        // second as the start is valid.
        QVERIFY(last >= started_at_ && last <= unix_seconds());
        QCOMPARE(app().contact_tree->topLevelItemCount(), 1);
        QCOMPARE(app().contact_tree->topLevelItem(0)->text(0), QStringLiteral("Bob"));
        QCOMPARE(app().contact_tree->topLevelItem(0)->text(1), QStringLiteral("Now"));
        // On disk, and without the pairing secret in the clear.
        json saved = _load_config();
        QCOMPARE(load_contacts(saved).size(), std::size_t(1));
        // The search covers the dump of the entire configuration, so the secret may not turn up in
        // any other setting either.
        QVERIFY(saved.dump().find(parse_invite(invite_).pair_code.secret) == std::string::npos);
        // A second Connect in the same run is refused and changes nothing.
        QTest::mouseClick(app().connect_button, Qt::LeftButton);
        QCOMPARE(window_->dialogs().calls.back().title, std::string("Already connected"));
        QCOMPARE(app().pair_code(), invite_);
    }

    // Ends the first run the way a user would, then builds a new window over the same home.
    // Whatever the second window knows about Bob must therefore have come from disk.
    void a_second_run_reconnects_from_the_saved_contact() {
        // Copied out now, because the contact list goes away with the first window.
        std::int64_t first_connection = _safe_int(app().contacts[0]["last_connected_at"]);
        // The title bar's close: the window goes, the session stops, the settings stay.
        auto session = app().session();
        QVERIFY(app().root->close());
        QVERIFY(!app().root->isVisible());
        QVERIFY(session->is_stopping());
        QCOMPARE(load_contacts(_load_config()).size(), std::size_t(1));
        session.reset();
        window_->close();
        window_.reset();
        // The first peer has to be gone before another one joins with the same invite.
        peer_.reset();

        // use_services is not called this time: the relay address checked below has to come from
        // the saved settings.
        window_.emplace();
        QCOMPARE(app().contact_tree->topLevelItemCount(), 1);
        QCOMPARE(app().relay_url(), services_->relay_url());
        peer_.emplace(invite_, "Bob", peer_files());
        // Double-click on the row: selects it and connects.
        auto* row = app().contact_tree->topLevelItem(0);
        QRect rect = app().contact_tree->visualItemRect(row);
        // visualItemRect gives viewport coordinates and the viewport receives the tree's mouse
        // events, so both clicks go there and not to the tree widget. The single click selects the
        // row before the double-click acts on it.
        QTest::mouseClick(app().contact_tree->viewport(), Qt::LeftButton, {}, rect.center());
        QTest::mouseDClick(app().contact_tree->viewport(), Qt::LeftButton, {}, rect.center());
        QCOMPARE(app().status(), std::string("Refreshing contact..."));
        QTRY_COMPARE_WITH_TIMEOUT(app().status(), std::string("Encrypted session active"), 60000);
        std::string chat = window_->chat_text();
        QVERIFY2(chat.find("Saved contact access refreshed.") != std::string::npos, chat.c_str());
        // The later line was just shown to be present, so a missing "Refreshing" line gives npos
        // and fails here as well.
        QVERIFY(chat.find("Refreshing saved contact.") <
                chat.find("Saved contact access refreshed."));
        QVERIFY(peer_->wait_for_event("ready"));
        QTRY_COMPARE_WITH_TIMEOUT(app().peer_label->text(), QStringLiteral("# Bob"), 20000);

        // The contact now holds the renewed access and a new connection time.
        QCOMPARE(app().contacts.size(), std::size_t(1));
        const json& contact = app().contacts[0];
        // Not strictly greater, since both connections may fall within the same second.
        QVERIFY(_safe_int(contact["last_connected_at"]) >= first_connection);
        PairInvite stored = invite_from_contact(contact);
        auto pending = app().pending_contact_invite();
        QVERIFY(pending);
        // The stored token is compared with the invite the window is connecting with now, not with
        // invite_, because the refresh may have replaced the original token.
        QCOMPARE(stored.relay_token, pending->relay_token);
        QVERIFY(stored.expires_at.has_value());
        QCOMPARE(stored.relay_url, services_->relay_url());

        // A chat line through the new session shows that the reconnection carries data and does
        // not just report a status.
        window_->type_message(QStringLiteral("back again"));
        QVERIFY(peer_->wait_for_event("chat", "back again"));
    }
};

QTEST_MAIN(TestGuiPairing)
#include "test_gui_pairing.moc"
