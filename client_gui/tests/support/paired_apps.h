// Test support for the desktop client: windows whose dialogs and desktop calls are scripted and
// recorded, and two of them paired over a real relay, for tests, benchmarks and screenshots.
//
// The pair skips the invite flow (tested on its own): each window gets a session made here with
// one fresh pair code and the options a test asks for (a relay-only peer, say), published as
// the connect worker publishes its session. Everything after that is the window's own work.
//
// Threading: GUI thread only. Waits run the event loop, so both windows go on working.
#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_gui/app.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

namespace maelstrand::test {

class RecordingDesktop : public gui::Desktop {
  public:
    void open_path(const std::filesystem::path& path) override { opened.push_back(path); }
    void show_in_file_manager(const std::filesystem::path& path) override { shown.push_back(path); }
    std::vector<std::filesystem::path> opened;
    std::vector<std::filesystem::path> shown;
};

// Answers every dialog at once and remembers what it was asked.
class ScriptedDialogs : public gui::Dialogs {
  public:
    struct Shown {
        QString title;
        QString text;
    };
    void information(QWidget*, const QString& title, const QString& text) override {
        shown.push_back({title, text});
    }
    void error(QWidget*, const QString& title, const QString& text) override {
        shown.push_back({title, text});
    }
    bool question(QWidget*, const QString& title, const QString& text) override {
        shown.push_back({title, text});
        return answer;
    }
    std::optional<QString> text_input(QWidget*, const QString& title, const QString& prompt,
                                      const QString&) override {
        shown.push_back({title, prompt});
        return std::nullopt;
    }
    QStringList open_files(QWidget*, const QString&) override { return files_to_open; }
    QString choose_folder(QWidget*, const QString&, const QString&) override {
        return folder_to_choose;
    }
    // The text of the last dialog, or the empty text.
    QString last_text() const { return shown.empty() ? QString() : shown.back().text; }

    std::vector<Shown> shown;
    bool answer = true;
    QStringList files_to_open;
    QString folder_to_choose;
};

// One window with its own download folder.
struct GuiClient {
    GuiClient(const std::string& name, const std::filesystem::path& download_folder);
    ~GuiClient();
    GuiClient(const GuiClient&) = delete;
    GuiClient& operator=(const GuiClient&) = delete;

    // The id of the newest transfer of that file name, or the empty text.
    std::string transfer_named(const std::string& filename) const;
    // The row of `id`; a default row when there is none.
    gui::TransferRow row(const std::string& id) const;
    std::string status(const std::string& id) const { return row(id).status; }
    // The texts the list shows for `id` (empty when it has no row).
    QStringList row_texts(const std::string& id) const;
    // The status, the rows and the chat, for a failure message.
    std::string describe() const;
    // Selects the list row of `id`, as a click does.
    void select(const std::string& id);

    std::filesystem::path download_folder;
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<gui::RootWindow> root;
    std::unique_ptr<gui::MaelstrandApp> app;
};

// Runs the event loop until `done` holds; false when `timeout` passed first.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

class PairedApps {
  public:
    // Alice's session talks to `alice_relay_url`, Bob's to `bob_relay_url` (the same relay,
    // perhaps through a proxy). Fails with std::runtime_error when the pairing does not
    // complete in time.
    PairedApps(const std::string& alice_relay_url, const std::string& bob_relay_url,
               SessionOptions alice_options = {}, SessionOptions bob_options = {});
    // Stops both sessions and waits, bounded, for their threads before the windows go.
    ~PairedApps();
    PairedApps(const PairedApps&) = delete;
    PairedApps& operator=(const PairedApps&) = delete;

    GuiClient& alice() { return *alice_; }
    GuiClient& bob() { return *bob_; }
    const std::filesystem::path& folder() const { return dir_.path(); }

  private:
    TempDir dir_;
    ScopedEnv appdata_;
    std::unique_ptr<GuiClient> alice_;
    std::unique_ptr<GuiClient> bob_;
    std::vector<std::shared_ptr<SecureSession>> sessions_;
};

}  // namespace maelstrand::test
