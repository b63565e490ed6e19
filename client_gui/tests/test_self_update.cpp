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
#include "client_gui/update/update_files.h"
#include "client_gui/window.h"
#include "core/version.h"
#include "tests/support/account_process.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using namespace maelstrand;
using namespace maelstrand::gui;
namespace fs = std::filesystem;

namespace {

constexpr int WAIT_MS = 15000;
const std::string NEW_VERSION = "0.4.0";

std::string standin(const std::string& name, const std::string& self_test = "0") {
    return test::read_whole_file(MAELSTRAND_UPDATE_STANDIN) + "\nSTANDIN " + name + " " +
           self_test + "\n";
}

struct Answer {
    QString title, text;
};

class AnsweringDialogs : public Dialogs {
  public:
    bool answer = true;
    std::vector<Answer> questions, informations;

    void information(QWidget*, const QString& title, const QString& text) override {
        informations.push_back({title, text});
    }
    void error(QWidget*, const QString&, const QString&) override {}
    bool question(QWidget*, const QString& title, const QString& text) override {
        questions.push_back({title, text});
        return answer;
    }
    std::optional<QString> text_input(QWidget*, const QString&, const QString&,
                                      const QString&) override {
        return std::nullopt;
    }
    QStringList open_files(QWidget*, const QString&) override { return {}; }
    QString choose_folder(QWidget*, const QString&, const QString&) override { return {}; }
};

class NoDesktop : public Desktop {
  public:
    void open_path(const fs::path&) override {}
    void show_in_file_manager(const fs::path&) override {}
};

class RecordingHandOver : public UpdateHandOver {
  public:
    bool is_packaged = false;
    std::string failure;  // non-empty: every launch fails with it
    std::vector<fs::path> clients, installers;

    bool packaged() const override { return is_packaged; }
    void launch_self_update(const fs::path& path) override { launch(clients, path); }
    void launch_installer_update(const fs::path& path) override { launch(installers, path); }

  private:
    void launch(std::vector<fs::path>& calls, const fs::path& path) {
        calls.push_back(path);
        if (!failure.empty())
            throw std::runtime_error(failure);
    }
};

}  // namespace

class SelfUpdateTest : public QObject {
    Q_OBJECT

    test::TempDir home_;
    std::unique_ptr<test::AccountProcess> service_;
    std::shared_ptr<AnsweringDialogs> dialogs_;
    std::shared_ptr<RecordingHandOver> hand_over_;
    std::unique_ptr<RootWindow> root_;
    std::unique_ptr<MaelstrandApp> app_;

    fs::path log() const { return home_ / "standin.log"; }
    fs::path updates() const { return update::updates_folder(update::UpdatePlatform::linux_desktop); }

    void publish(const std::string& client) {
        auto folder = service_->releases_dir() / std::string(APP_PLATFORM) / NEW_VERSION;
        fs::create_directories(folder);
        std::ofstream(folder / "client", std::ios::binary) << client;
    }

    // A window whose account-service field names `url`, set before the start-up check runs.
    void start_app(const std::string& url) {
        root_ = _create_root();
        app_ = std::make_unique<MaelstrandApp>(
            root_.get(), AppServices{std::make_shared<NoDesktop>(), dialogs_});
        app_->hand_over = hand_over_;
        app_->api_url_entry->setText(QString::fromStdString(url));
        root_->show();
    }

    QString button_text() const { return app_->update_button->text(); }
    QString chat_text() const { return app_->chat->toPlainText(); }

    void wait_for_offer() {
        QTRY_COMPARE_WITH_TIMEOUT(button_text(), QString::fromStdString("Update " + NEW_VERSION),
                                  WAIT_MS);
        QVERIFY(app_->update_button->isEnabled());
        QVERIFY(app_->update_button->styleSheet().contains(GREEN));
    }

  private Q_SLOTS:
    void initTestCase() {
        qputenv("HOME", home_.path().c_str());
        qputenv("XDG_CONFIG_HOME", (home_ / "config").c_str());
        qputenv("XDG_DATA_HOME", (home_ / "data").c_str());
        qputenv("MAELSTRAND_STANDIN_LOG", log().c_str());
        qunsetenv("APPDATA");
    }

    void init() {
        service_ = std::make_unique<test::AccountProcess>();
        dialogs_ = std::make_shared<AnsweringDialogs>();
        hand_over_ = std::make_shared<RecordingHandOver>();
        fs::remove_all(updates());
        fs::remove(log());
    }

    void cleanup() {
        if (app_)
            app_->workers->wait_idle(WAIT_MS / 1000.0);
        app_.reset();
        root_.reset();
        service_.reset();
    }

    void startup_check_offers_the_update_and_a_development_run_only_saves_it() {
        publish(standin("new"));
        start_app(service_->url());
        QCOMPARE(button_text(), QStringLiteral("Checking"));
        QVERIFY(!app_->update_button->isEnabled());
        wait_for_offer();

        QTest::mouseClick(app_->update_button, Qt::LeftButton);
        QCOMPARE(dialogs_->questions.size(), std::size_t(1));
        QCOMPARE(dialogs_->questions[0].title, QStringLiteral("Install update"));
        QCOMPARE(dialogs_->questions[0].text,
                 QString::fromStdString("Install Maelstrand Transfer " + NEW_VERSION + " now?"));
        QCOMPARE(button_text(), QStringLiteral("Downloading"));
        QVERIFY(!app_->update_button->isEnabled());

        QTRY_COMPARE_WITH_TIMEOUT(dialogs_->informations.size(), std::size_t(1), WAIT_MS);
        auto saved = updates() / ("MaelstrandClient-" + NEW_VERSION);
        QCOMPARE(dialogs_->informations[0].title, QStringLiteral("Update downloaded"));
        QCOMPARE(dialogs_->informations[0].text,
                 QString::fromStdString("Update saved to " + saved.string()));
        QCOMPARE(button_text(), QStringLiteral("Installing"));
        QVERIFY(fs::exists(saved));
        QVERIFY2(!fs::exists(log()), "a development run self-tests nothing");
        QVERIFY(hand_over_->clients.empty());
        QVERIFY(root_->isVisible());
    }

    void declined_question_downloads_nothing() {
        publish(standin("new"));
        start_app(service_->url());
        wait_for_offer();
        dialogs_->answer = false;
        QTest::mouseClick(app_->update_button, Qt::LeftButton);
        QCOMPARE(dialogs_->questions.size(), std::size_t(1));
        QCOMPARE(button_text(), QString::fromStdString("Update " + NEW_VERSION));
        QVERIFY(app_->workers->wait_idle(WAIT_MS / 1000.0));
        QVERIFY(!fs::exists(updates()));
    }

    void packaged_run_self_tests_hands_over_and_closes() {
        publish(standin("new"));
        hand_over_->is_packaged = true;
        start_app(service_->url());
        wait_for_offer();
        QTest::mouseClick(app_->update_button, Qt::LeftButton);

        QTRY_VERIFY_WITH_TIMEOUT(!root_->isVisible(), WAIT_MS);
        auto saved = updates() / ("MaelstrandClient-" + NEW_VERSION);
        QCOMPARE(hand_over_->clients, std::vector<fs::path>{saved});
        QVERIFY(hand_over_->installers.empty());
        QVERIFY(test::read_whole_file(log()).find("self-test new") != std::string::npos);
        QVERIFY(dialogs_->informations.empty());
    }

    void failed_hand_over_keeps_the_window_and_offers_a_retry() {
        publish(standin("new"));
        hand_over_->is_packaged = true;
        hand_over_->failure = "the script could not be started";
        start_app(service_->url());
        wait_for_offer();
        QTest::mouseClick(app_->update_button, Qt::LeftButton);

        QTRY_COMPARE_WITH_TIMEOUT(button_text(), QStringLiteral("Update failed"), WAIT_MS);
        QVERIFY(app_->update_button->isEnabled());
        QVERIFY(app_->update_button->styleSheet().contains(PANEL_ALT));
        QVERIFY(chat_text().contains("Update failed: the script could not be started"));
        QVERIFY(root_->isVisible());

        hand_over_->failure.clear();
        QTest::mouseClick(app_->update_button, Qt::LeftButton);
        QCOMPARE(dialogs_->questions.size(), std::size_t(2));
        QTRY_VERIFY_WITH_TIMEOUT(!root_->isVisible(), WAIT_MS);
        QCOMPARE(hand_over_->clients.size(), std::size_t(2));
    }

    void refused_download_is_shown_and_writes_nothing() {
        publish(standin("broken", "1"));
        hand_over_->is_packaged = true;
        start_app(service_->url());
        wait_for_offer();
        // A manifest whose hash is not that of the published file.
        const auto published = *app_->update_info;
        auto manifest = published;
        manifest["sha256"] = std::string(64, 'a');
        app_->_handle_event("update_checked", manifest);
        QTest::mouseClick(app_->update_button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(button_text(), QStringLiteral("Update failed"), WAIT_MS);
        QVERIFY(chat_text().contains(
            "Update failed: Downloaded update did not match the published hash."));
        QVERIFY(!fs::exists(updates()) || fs::is_empty(updates()));

        // The true hash, but the release fails its self-test: refused, and the file stays.
        app_->_handle_event("update_checked", published);
        QTest::mouseClick(app_->update_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(
            chat_text().contains("Update failed: Downloaded update failed its startup self-test."),
            WAIT_MS);
        QVERIFY(fs::exists(updates() / ("MaelstrandClient-" + NEW_VERSION)));
        QVERIFY(hand_over_->clients.empty());
        QVERIFY(root_->isVisible());
    }

    void failed_check_disables_the_button_silently() {
        auto url = service_->url();
        QVERIFY(service_->process().stop(SIGTERM));
        start_app(url);
        QTRY_COMPARE_WITH_TIMEOUT(button_text(), QStringLiteral("Update check"), WAIT_MS);
        QVERIFY(!app_->update_button->isEnabled());
        QVERIFY(!app_->update_info);
        QVERIFY(!chat_text().contains(QString::fromStdString(url)));
        QVERIFY(!chat_text().contains("Update"));
    }

    void nothing_newer_is_up_to_date() {
        start_app(service_->url());
        QTRY_COMPARE_WITH_TIMEOUT(button_text(), QStringLiteral("Up to date"), WAIT_MS);
        QVERIFY(!app_->update_button->isEnabled());
        QTest::mouseClick(app_->update_button, Qt::LeftButton);
        QVERIFY(dialogs_->questions.empty());
    }
};

QTEST_MAIN(SelfUpdateTest)
#include "test_self_update.moc"
