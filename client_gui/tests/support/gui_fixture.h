// Test support for the desktop client: a private home for the client's files, the real relay
// and account service processes wired to each other, the command-line client as a peer, and a
// window whose dialogs and desktop calls the test answers and records.
//
// Threading: GUI thread. The waits here run the Qt event loop while they wait, so the window's
// pump goes on; every wait is bounded.
#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_gui/app.h"
#include "tests/support/account_process.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

namespace maelstrand::gui::test {

using maelstrand::test::AccountProcess;
using maelstrand::test::ChildProcess;
using maelstrand::test::RelayProcess;
using maelstrand::test::ScopedEnv;
using maelstrand::test::TempDir;

// Runs the event loop until `done` holds or `timeout` passes; returns whether it held.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The client's configuration, secrets and downloads in a temporary home, for as long as this
// lives. Make it before any thread starts (it changes the environment).
class ClientHome {
  public:
    explicit ClientHome(const std::string& account_credential = "");
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path config_file() const;

  private:
    TempDir dir_;
    ScopedEnv home_, config_, data_, appdata_, key_, key_file_;
};

// The account service and a relay that admits exactly the relay tokens it issues, plus one
// account and its credential. The service hands out this relay's address with its tokens.
class Services {
  public:
    Services();
    const std::string& relay_url() const { return relay_url_; }
    const std::string& account_url() const { return account_->url(); }
    const std::string& credential() const { return credential_; }

  private:
    int relay_port_;
    std::string relay_url_;
    std::optional<AccountProcess> account_;
    TempDir relay_data_;
    std::optional<ChildProcess> relay_;
    std::string credential_;
};

class RecordingDesktop : public Desktop {
  public:
    void open_path(const std::filesystem::path& path) override { calls.push_back({"open", path}); }
    void show_in_file_manager(const std::filesystem::path& path) override {
        calls.push_back({"show", path});
    }
    struct Call {
        std::string kind;
        std::filesystem::path path;
    };
    std::vector<Call> calls;
};

// Answers every dialog at once from what the test queued, and records each one.
class ScriptedDialogs : public Dialogs {
  public:
    struct Call {
        std::string kind;  // "information", "error", "question", "text_input", "open_files",
                           // "choose_folder"
        std::string title;
        std::string text;
    };
    void information(QWidget*, const QString& title, const QString& text) override;
    void error(QWidget*, const QString& title, const QString& text) override;
    bool question(QWidget*, const QString& title, const QString& text) override;
    std::optional<QString> text_input(QWidget*, const QString& title, const QString& prompt,
                                      const QString& initial) override;
    QStringList open_files(QWidget*, const QString& title) override;
    QString choose_folder(QWidget*, const QString& title, const QString& start) override;

    std::vector<Call> calls;
    std::deque<bool> answers;                  // questions; "no" when empty
    std::deque<std::optional<QString>> texts;  // text inputs; cancel when empty
    // Runs while a question is open, as the user would act with the question on screen.
    std::function<void()> while_question_open;
};

// A root window with MaelstrandApp on it, its dialogs scripted and its desktop recorded.
// Closing it stops the session and waits (bounded) for every thread the run started.
class TestWindow {
  public:
    // `real_dialogs`: Qt's own modal dialogs instead of the scripted ones.
    explicit TestWindow(bool real_dialogs = false);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    MaelstrandApp& app() { return *app_; }
    MaelstrandApp* operator->() { return app_.get(); }
    ScriptedDialogs& dialogs() { return *dialogs_; }
    RecordingDesktop& desktop() { return *desktop_; }
    // Closes the window as its close button would, and waits for the session's threads.
    void close();
    std::string chat_text() const;
    // Points the advanced settings at the test's services.
    void use_services(const Services& services);
    // Clicks Connect (under the invite field) and waits for "Encrypted session active".
    bool connect_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Clicks the "Auto-download received files" check box.
    void toggle_auto_download();
    // Types `text` into the composer and presses Return.
    void type_message(const QString& text);

  private:
    std::unique_ptr<RootWindow> root_;
    std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();
    std::unique_ptr<MaelstrandApp> app_;
    bool closed_ = false;
};

// The command-line client as the peer: `maelstrand chat INVITE --json`, its input a pipe.
class CliPeer {
  public:
    CliPeer(const std::string& invite, const std::string& name,
            const std::filesystem::path& download_dir);
    // The payload of the first event line of `type` whose text holds `needle`.
    std::optional<json> wait_for_event(
        const std::string& type, const std::string& needle = "",
        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void say(const std::string& text);
    std::string output() const;
    ChildProcess& process() { return process_; }

  private:
    ChildProcess process_;
};

}  // namespace maelstrand::gui::test
