/*
 * Runs a real window against real service processes and acts on it through its widgets. Services
 * supplies a credential, which ClientHome puts into the environment, and two URLs, which
 * TestWindow::use_services types into the window. A CliPeer then joins with the window's invite,
 * and its JSON output is searched for the events a test expects. Waits on window or peer state go
 * through wait_until, which keeps Qt's event loop turning so that queued results still reach the
 * window.
 */
#include "client_gui/tests/support/gui_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include <sstream>

#include "state/config.h"
#include "tests/support/net.h"

namespace maelstrand::gui::test {

// The predicate runs on the calling thread between rounds of event handling, so it may read
// widgets. It is called repeatedly and should have no effect that must happen only once.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return QTest::qWaitFor(done, static_cast<int>(timeout.count()));
}

// ---- ClientHome ----

ClientHome::ClientHome(const std::string& account_credential)
    : home_("HOME", dir_.path().string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
      data_("XDG_DATA_HOME", (dir_.path() / "data").string()),
      appdata_("APPDATA", std::nullopt),
      key_("MAELSTRAND_ACCOUNT_KEY",
           account_credential.empty() ? std::nullopt : std::optional(account_credential)),
      key_file_("MAELSTRAND_ACCOUNT_KEY_FILE", std::nullopt) {}

std::filesystem::path ClientHome::config_file() const {
    return _config_path();
}

// ---- Services ----

Services::Services()
    : relay_port_(maelstrand::test::free_loopback_port()),
      relay_url_("http://127.0.0.1:" + std::to_string(relay_port_)) {
    // The two services need each other: this one takes the relay's URL, and the relay takes this
    // one's token secret file. Choosing the relay's port beforehand breaks the circle, since the
    // URL is known before the relay runs.
    account_.emplace(std::vector<std::string>{"--relay-url", relay_url_});
    relay_.emplace(std::vector<std::string>{MAELSTRAND_RELAY_BIN, "--listen", "127.0.0.1", "--port",
                                            std::to_string(relay_port_), "--data-dir",
                                            relay_data_.path().string(), "--token-secret-file",
                                            account_->token_secret_file().string()});
    // Blocks until the relay listens, then keeps the URL it reports in place of the one put
    // together above.
    relay_url_ = maelstrand::test::wait_for_listening_url(*relay_, std::chrono::seconds(20));
    credential_ = account_->add_account("desktop");
}

// ---- ScriptedDialogs ----

void ScriptedDialogs::information(QWidget*, const QString& title, const QString& text) {
    calls.push_back({"information", title.toStdString(), text.toStdString()});
}

void ScriptedDialogs::error(QWidget*, const QString& title, const QString& text) {
    calls.push_back({"error", title.toStdString(), text.toStdString()});
}

bool ScriptedDialogs::question(QWidget*, const QString& title, const QString& text) {
    calls.push_back({"question", title.toStdString(), text.toStdString()});
    // Runs after the question is recorded and before an answer is taken, so the callback can
    // inspect the call and even queue the answer to it.
    if (while_question_open)
        while_question_open();
    if (answers.empty())
        return false;
    bool answer = answers.front();
    answers.pop_front();
    return answer;
}

// A queued nullopt cancels one input, just as an empty queue does: with {"a", nullopt, "b"} the
// second input is cancelled and the third gives "b". The initial text is not recorded.
std::optional<QString> ScriptedDialogs::text_input(QWidget*, const QString& title,
                                                   const QString& prompt, const QString&) {
    calls.push_back({"text_input", title.toStdString(), prompt.toStdString()});
    if (texts.empty())
        return std::nullopt;
    auto text = texts.front();
    texts.pop_front();
    return text;
}

QStringList ScriptedDialogs::open_files(QWidget*, const QString& title) {
    calls.push_back({"open_files", title.toStdString(), ""});
    return {};
}

QString ScriptedDialogs::choose_folder(QWidget*, const QString& title, const QString& start) {
    calls.push_back({"choose_folder", title.toStdString(), start.toStdString()});
    return {};
}

// ---- TestWindow ----

TestWindow::TestWindow(bool real_dialogs) : root_(_create_root()) {
    AppServices services;
    services.desktop = desktop_;
    if (!real_dialogs)
        services.dialogs = dialogs_;
    app_ = std::make_unique<MaelstrandApp>(root_.get(), services);
    root_->show();
    if (!QTest::qWaitForWindowExposed(root_.get()))
        throw std::runtime_error("the window was not shown");
}

TestWindow::~TestWindow() {
    close();
}

void TestWindow::close() {
    // The destructor closes too, so a second call must do nothing. After the first, app_ is null
    // and app() may no longer be used.
    if (closed_)
        return;
    closed_ = true;
    // Fetched before the window closes, so the wait below does not depend on what closing does to
    // the app's session.
    auto session = app_->session();
    root_->close();
    if (session)
        session->wait_for_threads(30);
    app_->workers->wait_idle(30);
    // Workers are waited for while the app still exists, and the app goes before the root window
    // it was built on.
    app_.reset();
    root_.reset();
}

std::string TestWindow::chat_text() const {
    return app_->chat->toPlainText().toStdString();
}

void TestWindow::use_services(const Services& services) {
    app_->relay_url_entry->setText(QString::fromStdString(services.relay_url()));
    app_->api_url_entry->setText(QString::fromStdString(services.account_url()));
}

bool TestWindow::connect_and_wait(std::chrono::milliseconds timeout) {
    QTest::mouseClick(app_->connect_button, Qt::LeftButton);
    return wait_until([this] { return app_->status() == "Encrypted session active"; }, timeout);
}

void TestWindow::toggle_auto_download() {
    QCheckBox* box = app_->auto_download_check;
    // Qt toggles a check box only when the click hits its indicator or label, and the centre of a
    // stretched box can be empty space. An icon width of 16 gives x = 16 / 2 + 2 = 10, close to
    // the left edge.
    QTest::mouseClick(box, Qt::LeftButton, {},
                      QPoint(box->iconSize().width() / 2 + 2, box->height() / 2));
}

void TestWindow::type_message(const QString& text) {
    QTest::keyClicks(app_->message_input, text);
    QTest::keyClick(app_->message_input, Qt::Key_Return);
}

// ---- CliPeer ----

namespace {

std::vector<std::string> cli_args(const std::string& invite, const std::string& name,
                                  const std::filesystem::path& download_dir) {
    return {MAELSTRAND_CLI_BIN,   "chat", invite, "--name", name, "--json", "--yes", "--dir",
            download_dir.string()};
}

}  // namespace

CliPeer::CliPeer(const std::string& invite, const std::string& name,
                 const std::filesystem::path& download_dir)
    : process_(cli_args(invite, name, download_dir), {}, maelstrand::test::ChildStdin::pipe) {}

// Each round searches the whole output from its start. An event printed before the call is
// therefore found too, and repeating a call returns the same first match, not the next one.
std::optional<json> CliPeer::wait_for_event(const std::string& type, const std::string& needle,
                                            std::chrono::milliseconds timeout) {
    std::optional<json> found;
    wait_until(
        [&] {
            std::istringstream lines(process_.stdout_text());
            for (std::string line; std::getline(lines, line);) {
                // Parsing without exceptions turns a half-written last line into a discarded
                // value, which is skipped here and read again in the next round.
                json event = json::parse(line, nullptr, false);
                if (!event.is_object() || event.value("type", "") != type)
                    continue;
                const json& payload = event["payload"];
                // The needle is compared with the payload as JSON text, so quotes and line breaks
                // appear escaped there: say "hi" stands as say \"hi\".
                if (needle.empty() || payload.dump().find(needle) != std::string::npos) {
                    found = payload;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

void CliPeer::say(const std::string& text) {
    process_.write_stdin(text + "\n");
}

std::string CliPeer::output() const {
    return "stdout:\n" + process_.stdout_text() + "\nstderr:\n" + process_.stderr_text();
}

}  // namespace maelstrand::gui::test
