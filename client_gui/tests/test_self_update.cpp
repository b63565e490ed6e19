// The update flow in the window, against the real account service with a stand-in client as
// the release: the check 500 ms after start, the button through every state, the
// confirmation, the download, and what a development and a packaged run do with it.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "client_gui/app.h"
#include "client_gui/self_update.h"
#include "client_gui/tests/support/gui_fixture.h"
#include "client_gui/update/update_files.h"
#include "client_gui/window.h"
#include "core/version.h"
#include "tests/support/files.h"

using namespace maelstrand;
using namespace maelstrand::gui;
using namespace maelstrand::gui::test;
namespace fs = std::filesystem;

namespace {

// Upper limit for each wait_until call; a test needs this long only when it is about to fail.
constexpr auto WAIT = std::chrono::seconds(15);
// Used for the release folder, the button text and the saved file's name. The tests count on it
// being newer than the version the client reports for itself, otherwise no update would be
// offered.
const std::string NEW_VERSION = "0.4.0";

std::string standin(const std::string& name, const std::string& self_test = "0") {
    return maelstrand::test::read_whole_file(MAELSTRAND_UPDATE_STANDIN) + "\nSTANDIN " + name +
           " " + self_test + "\n";
}

// Takes the place of the real hand-over and notes the paths it is given without starting anything.
// The window and the test share one instance, so a test can change its answers while the window is
// running.
class RecordingHandOver : public UpdateHandOver {
  public:
    bool is_packaged = false;
    std::string failure;  // non-empty: every launch fails with it
    std::vector<fs::path> clients, installers;

    bool packaged() const override { return is_packaged; }
    void launch_self_update(const fs::path& path) override { launch(clients, path); }
    void launch_installer_update(const fs::path& path) override { launch(installers, path); }

  private:
    // The path is recorded before the failure is thrown, so failed attempts count too: one failure
    // and one successful retry leave two entries.
    void launch(std::vector<fs::path>& calls, const fs::path& path) {
        calls.push_back(path);
        if (!failure.empty())
            throw std::runtime_error(failure);
    }
};

}  // namespace

// Every slot gets its own home, service and hand-over from init and loses the window again in
// cleanup. The tests therefore do not depend on each other or on their order.
class SelfUpdateTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ClientHome> home_;
    std::unique_ptr<ScopedEnv> log_env_;
    std::unique_ptr<AccountProcess> service_;
    std::shared_ptr<RecordingHandOver> hand_over_;
    std::unique_ptr<TestWindow> window_;

    fs::path log() const { return home_->path() / "standin.log"; }
    MaelstrandApp& app() { return window_->app(); }
    ScriptedDialogs& dialogs() { return window_->dialogs(); }
    // Returns copies of the calls of one kind in the order they were made. It is a snapshot:
    // dialogs opened later need a new call.
    std::vector<ScriptedDialogs::Call> dialog_calls(const std::string& kind) {
        std::vector<ScriptedDialogs::Call> found;
        for (const auto& call : dialogs().calls) {
            if (call.kind == kind)
                found.push_back(call);
        }
        return found;
    }
    // Asks the client's own code for the folder, so the tests look where the download is really
    // stored.
    fs::path updates() const {
        return update::updates_folder(update::UpdatePlatform::linux_desktop);
    }

    // Call it before start_app, as the start-up check reads the releases soon after the window
    // appears. The client lands in <releases>/<platform>/0.4.0/client, and the stream is closed by
    // the end of its statement.
    void publish(const std::string& client) {
        auto folder = service_->releases_dir() / std::string(APP_PLATFORM) / NEW_VERSION;
        fs::create_directories(folder);
        std::ofstream(folder / "client", std::ios::binary) << client;
    }

    // A window whose account-service field names `url`, set before the start-up check runs.
    void start_app(const std::string& url) {
        window_ = std::make_unique<TestWindow>();
        // The hand-over and the address are set before the test goes back to waiting on events,
        // which is when the delayed check can run.
        app().hand_over = hand_over_;
        app().api_url_entry->setText(QString::fromStdString(url));
        app().root->show();
    }

    QString button_text() { return app().update_button->text(); }
    QString chat_text() { return QString::fromStdString(window_->chat_text()); }
    // Waits for the exact text and gives false on timeout, so callers wrap it in QVERIFY.
    bool button_reads(const std::string& text) {
        return wait_until([&] { return button_text().toStdString() == text; }, WAIT);
    }

    // Common starting point for the tests that click the button. An offer means three things
    // together: the version in the text, an enabled button and the green style.
    void wait_for_offer() {
        QVERIFY(button_reads("Update " + NEW_VERSION));
        QVERIFY(app().update_button->isEnabled());
        QVERIFY(app().update_button->styleSheet().contains(GREEN));
    }

  private Q_SLOTS:
    // The home comes first because log() is built from its path. The hand-over is new each time,
    // so its lists start empty and is_packaged is false.
    void init() {
        home_ = std::make_unique<ClientHome>();
        log_env_ = std::make_unique<ScopedEnv>("MAELSTRAND_STANDIN_LOG", log().string());
        service_ = std::make_unique<AccountProcess>();
        hand_over_ = std::make_shared<RecordingHandOver>();
    }

    // The window goes first, while the service it talks to and the home it writes to still exist;
    // the home goes last.
    void cleanup() {
        window_.reset();
        service_.reset();
        log_env_.reset();
        home_.reset();
    }

    void startup_check_offers_the_update_and_a_development_run_only_saves_it() {
        publish(standin("new"));
        start_app(service_->url());
        // Read before any waiting, so this is the state the button is created in, ahead of the
        // check's answer.
        QCOMPARE(button_text(), QStringLiteral("Checking"));
        QVERIFY(!app().update_button->isEnabled());
        wait_for_offer();

        // Queued before the click because the question is asked and answered inside the click
        // handler. That is also why the dialog and the "Downloading" text can be checked right
        // after it.
        dialogs().answers.push_back(true);
        QTest::mouseClick(app().update_button, Qt::LeftButton);
        auto questions = dialog_calls("question");
        QCOMPARE(questions.size(), std::size_t(1));
        QCOMPARE(questions[0].title, std::string("Install update"));
        QCOMPARE(questions[0].text, "Install Maelstrand Transfer " + NEW_VERSION + " now?");
        QCOMPARE(button_text(), QStringLiteral("Downloading"));
        QVERIFY(!app().update_button->isEnabled());

        // The download finishes in the background, and the information dialog is the sign that it
        // has been saved.
        QVERIFY(wait_until([&] { return !dialog_calls("information").empty(); }, WAIT));
        auto saved = updates() / ("MaelstrandClient-" + NEW_VERSION);
        auto information = dialog_calls("information").at(0);
        QCOMPARE(information.title, std::string("Update downloaded"));
        QCOMPARE(information.text, "Update saved to " + saved.string());
        // A development run ends here: the button stays on this text, nothing is handed over and
        // the window remains open.
        QCOMPARE(button_text(), QStringLiteral("Installing"));
        QVERIFY(fs::exists(saved));
        QVERIFY2(!fs::exists(log()), "a development run self-tests nothing");
        QVERIFY(hand_over_->clients.empty());
        QVERIFY(app().root->isVisible());
    }

    void declined_question_downloads_nothing() {
        publish(standin("new"));
        start_app(service_->url());
        wait_for_offer();
        QTest::mouseClick(app().update_button, Qt::LeftButton);  // answered "no"
        QCOMPARE(dialog_calls("question").size(), std::size_t(1));
        QCOMPARE(button_text(), QString::fromStdString("Update " + NEW_VERSION));
        // The workers must be idle before the folder is checked. A download still under way might
        // not have created it yet, and the test would pass too early.
        QVERIFY(app().workers->wait_idle(15));
        QVERIFY(!fs::exists(updates()));
    }

    void packaged_run_self_tests_hands_over_and_closes() {
        publish(standin("new"));
        hand_over_->is_packaged = true;
        start_app(service_->url());
        wait_for_offer();
        dialogs().answers.push_back(true);
        QTest::mouseClick(app().update_button, Qt::LeftButton);

        // The closing window is the last visible step of a packaged update, so once it is hidden
        // the hand-over and the log can be read without further waiting.
        QVERIFY(wait_until([&] { return !app().root->isVisible(); }, WAIT));
        auto saved = updates() / ("MaelstrandClient-" + NEW_VERSION);
        // Compares the whole list: exactly one launch, with the path of the saved download.
        QCOMPARE(hand_over_->clients, std::vector<fs::path>{saved});
        QVERIFY(hand_over_->installers.empty());
        // The name from the trailer proves that the downloaded file itself was run, not some other
        // copy of the program.
        QVERIFY(maelstrand::test::read_whole_file(log()).find("self-test new") !=
                std::string::npos);
        QVERIFY(dialog_calls("information").empty());
    }

    // The first attempt gets through download and self-test and fails only at the launch. The same
    // window must then be able to go through the whole flow again.
    void failed_hand_over_keeps_the_window_and_offers_a_retry() {
        publish(standin("new"));
        hand_over_->is_packaged = true;
        hand_over_->failure = "the script could not be started";
        start_app(service_->url());
        wait_for_offer();
        dialogs().answers.push_back(true);
        QTest::mouseClick(app().update_button, Qt::LeftButton);

        QVERIFY(button_reads("Update failed"));
        QVERIFY(app().update_button->isEnabled());
        QVERIFY(app().update_button->styleSheet().contains(PANEL_ALT));
        QVERIFY(chat_text().contains("Update failed: the script could not be started"));
        QVERIFY(app().root->isVisible());

        // The window holds the same object, so the next launch succeeds without a restart.
        hand_over_->failure.clear();
        dialogs().answers.push_back(true);
        QTest::mouseClick(app().update_button, Qt::LeftButton);
        // A retry asks for confirmation again instead of relying on the first yes.
        QCOMPARE(dialog_calls("question").size(), std::size_t(2));
        QVERIFY(wait_until([&] { return !app().root->isVisible(); }, WAIT));
        QCOMPARE(hand_over_->clients.size(), std::size_t(2));
    }

    // Covers two refusals in one window: a wrong hash, which leaves no file, and a failed
    // self-test, which does.
    void refused_download_is_shown_and_writes_nothing() {
        publish(standin("broken", "1"));
        hand_over_->is_packaged = true;
        start_app(service_->url());
        wait_for_offer();
        // A manifest whose hash is not that of the published file.
        const auto published = *app().update_info;
        auto manifest = published;
        // 64 hex digits have the form of a SHA-256 value, so it is the comparison with the
        // download that fails and not the reading of the manifest.
        manifest["sha256"] = std::string(64, 'a');
        app()._handle_event("update_checked", manifest);
        dialogs().answers.push_back(true);
        QTest::mouseClick(app().update_button, Qt::LeftButton);
        QVERIFY(button_reads("Update failed"));
        QVERIFY(chat_text().contains(
            "Update failed: Downloaded update did not match the published hash."));
        // The folder may have been created for the attempt, but nothing may remain in it, not even
        // a partial download.
        QVERIFY(!fs::exists(updates()) || fs::is_empty(updates()));

        // The true hash, but the release fails its self-test: refused, and the file stays.
        app()._handle_event("update_checked", published);
        dialogs().answers.push_back(true);
        QTest::mouseClick(app().update_button, Qt::LeftButton);
        // Waits for the full message, because "Update failed" by itself is already in the chat
        // from the first refusal.
        QVERIFY(wait_until(
            [&] {
                return chat_text().contains(
                    "Update failed: Downloaded update failed its startup self-test.");
            },
            WAIT));
        QVERIFY(fs::exists(updates() / ("MaelstrandClient-" + NEW_VERSION)));
        QVERIFY(hand_over_->clients.empty());
        QVERIFY(app().root->isVisible());
    }

    void failed_check_disables_the_button_silently() {
        auto url = service_->url();
        // The address was read while the service was up. Stopping it before the window starts
        // leaves the check with nobody to answer.
        QVERIFY(service_->process().stop(SIGTERM));
        start_app(url);
        QVERIFY(button_reads("Update check"));
        QVERIFY(!app().update_button->isEnabled());
        QVERIFY(!app().update_info);
        QVERIFY(!chat_text().contains(QString::fromStdString(url)));
        // No chat line may mention the update at all, unlike a failed download, which is reported
        // there.
        QVERIFY(!chat_text().contains("Update"));
    }

    // Nothing is published, so the service has no release to offer. The click at the end shows
    // that the disabled button does not reach the question.
    void nothing_newer_is_up_to_date() {
        start_app(service_->url());
        QVERIFY(button_reads("Up to date"));
        QVERIFY(!app().update_button->isEnabled());
        QTest::mouseClick(app().update_button, Qt::LeftButton);
        QVERIFY(dialog_calls("question").empty());
    }
};

// Creates the QApplication that the window and its button need before the first test runs.
QTEST_MAIN(SelfUpdateTest)
#include "test_self_update.moc"
