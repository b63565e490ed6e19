// The application state, the event pump and the dispatcher.
#include "client_gui/app.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "client_gui/window.h"
#include "core/text_util.h"
#include "state/config.h"
#include "state/contacts.h"
#include "state/local_files.h"

namespace maelstrand::gui {
namespace {

constexpr int FIRST_PUMP_MS = 150;
constexpr int STARTUP_TASK_MS = 500;

constexpr const char* ACCOUNT_KEY_FILE_VARIABLE = "MAELSTRAND_ACCOUNT_KEY_FILE";
constexpr const char* ACCOUNT_KEY_VARIABLE = "MAELSTRAND_ACCOUNT_KEY";

std::string environment_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The account credential, as the command-line client takes it: a key file (named here by an
// environment variable, as the window has no command line), else the variable itself. Never
// saved, never shown. An unreadable file gives no credential; the service then refuses the
// invite request, and the user sees that refusal.
std::string read_account_credential() {
    // A set file variable decides alone: if its file is unreadable or blank, the credential is
    // empty and the other variable is not consulted.
    if (auto file = environment_text(ACCOUNT_KEY_FILE_VARIABLE); !file.empty()) {
        std::ifstream in(file, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return trim_text(content);
    }
    return trim_text(environment_text(ACCOUNT_KEY_VARIABLE));
}

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// The payload's member as a map; a member that is there but not a map is the peer's fault and
// ends the handling of that one event.
const json& map_member(const json& payload, const char* key) {
    // Static because the function returns a reference, and a local object would be gone before the
    // caller reads it. A member that is found is a reference into the payload and lives no longer
    // than that.
    static const json empty = json::object();
    if (!payload.is_object() || !payload.contains(key))
        return empty;
    const json& value = payload[key];
    if (!value.is_object())
        throw std::invalid_argument(std::string("The \"") + key + "\" member is not a map.");
    return value;
}

std::string direction_of(const json& payload) {
    return json_text(payload, "direction") == "send" ? "Send" : "Receive";
}

// Keeps a missing member apart from one that is null, which a plain json result could not do.
std::optional<json> member_or_absent(const json& payload, const char* key) {
    if (!payload.is_object() || !payload.contains(key))
        return std::nullopt;
    return payload[key];
}

}  // namespace

std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string local_time_text(std::int64_t unix_time, const char* format) {
    auto time = static_cast<std::time_t>(unix_time);
    std::tm local{};
#ifdef _WIN32
    // Windows takes the result first and the time second, the reverse of the POSIX call below.
    localtime_s(&local, &time);
#else
    localtime_r(&time, &local);
#endif
    char text[64] = {};
    std::strftime(text, sizeof text, format, &local);
    return text;
}

void RootWindow::closeEvent(QCloseEvent* event) {
    // The handler saves and stops first, then allows the close; a close() it makes from here is
    // swallowed by the toolkit (the window is closing already), so this event decides.
    if (!close_allowed_ && close_handler_)
        close_handler_();
    // The flag is read again because the handler may just have allowed the close, and then this
    // same event is accepted. A window without a handler closes at once.
    if (close_allowed_ || !close_handler_) {
        event->accept();
    } else {
        event->ignore();
    }
}

std::unique_ptr<RootWindow> _create_root() {
    DROP_AVAILABLE = false;
    DROP_ERROR.clear();
#if QT_CONFIG(draganddrop)
    auto root = std::make_unique<RootWindow>();
    root->setAcceptDrops(true);
    if (root->acceptDrops()) {
        DROP_AVAILABLE = true;
    } else {
        DROP_ERROR = "the window does not accept file drops";
        // A window that refused drops is replaced by a fresh one on which the setting was never
        // touched.
        root = std::make_unique<RootWindow>();
    }
    return root;
#else
    DROP_ERROR = "the drag-and-drop component could not be loaded";
    return std::make_unique<RootWindow>();
#endif
}

// The order matters: the contacts are read out of the loaded config, and _set_connected() touches
// buttons that must exist by then, so it follows _build_ui(). The root window has to outlive this
// object, because the destructor still calls it.
MaelstrandApp::MaelstrandApp(RootWindow* root_window, AppServices services)
    : root(root_window),
      desktop(services.desktop ? services.desktop : platform_desktop()),
      dialogs(services.dialogs ? services.dialogs : qt_dialogs()) {
    root->setWindowTitle(QStringLiteral("Maelstrand Transfer"));
    root->resize(1280, 900);
    root->setMinimumSize(1060, 780);

    config = _load_config();
    contacts = load_contacts(config);
    account_credential = read_account_credential();

    _build_ui();
    _set_connected(false);

    {
        std::lock_guard lock(wake_target_->mutex);
        wake_target_->target = this;
    }
    // The hook captures the shared wake target instead of this, so a post that comes after the
    // destruction finds a null target and does nothing. The queued call makes _process_events()
    // run from the event loop of this object's own thread, whichever thread posts. It is looked up
    // by name, so the method must stay invokable through Qt's meta-object.
    events->set_wake([target = wake_target_] {
        std::lock_guard lock(target->mutex);
        if (target->target)
            QMetaObject::invokeMethod(target->target, "_process_events", Qt::QueuedConnection);
    });
    // Picks up events that were queued before the wake hook was in place.
    QTimer::singleShot(FIRST_PUMP_MS, this, [this] { _process_events(); });
    QTimer::singleShot(STARTUP_TASK_MS, this, [this] { _check_for_updates(); });
    root->set_close_handler([this] { _close(); });
}

// Taking the mutex waits for a wake that is under way, and later ones see the null target. Calls
// already queued for this object are dropped by Qt when it is destroyed. The close handler
// captures this directly, so it has to be removed as well.
MaelstrandApp::~MaelstrandApp() {
    {
        std::lock_guard lock(wake_target_->mutex);
        wake_target_->target = nullptr;
    }
    events->set_wake({});
    root->set_close_handler({});
}

// ---- Shared with the connect worker ----

std::shared_ptr<SecureSession> MaelstrandApp::session() const {
    // The returned shared pointer is a copy made under the lock, so the session stays alive for
    // the caller even if the shared one is replaced meanwhile.
    std::lock_guard lock(shared->mutex);
    return shared->session;
}

std::optional<PairInvite> MaelstrandApp::pending_contact_invite() const {
    std::lock_guard lock(shared->mutex);
    return shared->pending_contact_invite;
}

void MaelstrandApp::set_pending_contact_invite(std::optional<PairInvite> invite) {
    std::lock_guard lock(shared->mutex);
    shared->pending_contact_invite = std::move(invite);
}

// ---- Edit fields ----

std::string MaelstrandApp::relay_url() const {
    return relay_url_entry->text().toStdString();
}
std::string MaelstrandApp::api_url() const {
    return api_url_entry->text().toStdString();
}
std::string MaelstrandApp::relay_key() const {
    return relay_key_entry->text().toStdString();
}
std::string MaelstrandApp::display_name() const {
    return display_name_entry->text().toStdString();
}
std::string MaelstrandApp::pair_code() const {
    return code_entry->text().toStdString();
}
std::string MaelstrandApp::status() const {
    return status_label->text().toStdString();
}
std::string MaelstrandApp::update_status() const {
    return update_button->text().toStdString();
}
std::string MaelstrandApp::save_dir() const {
    return save_dir_entry->text().toStdString();
}
bool MaelstrandApp::auto_download() const {
    return auto_download_check->isChecked();
}

void MaelstrandApp::set_pair_code(const std::string& text) {
    code_entry->setText(qtext(text));
    // Shows a long code from its beginning; setText() leaves the cursor at the end.
    code_entry->setCursorPosition(0);
}
void MaelstrandApp::set_relay_url(const std::string& text) {
    relay_url_entry->setText(qtext(text));
    relay_url_entry->setCursorPosition(0);
}
void MaelstrandApp::set_status(const std::string& text) {
    status_label->setText(qtext(text));
}
void MaelstrandApp::set_update_status(const std::string& text) {
    update_button->setText(qtext(text));
}

std::string MaelstrandApp::relay_url_in_effect() const {
    std::string url = trim_text(relay_url());
    return url.empty() ? default_relay_url() : url;
}

std::string MaelstrandApp::api_url_in_effect() const {
    std::string url = trim_text(api_url());
    return url.empty() ? default_api_url() : url;
}

std::filesystem::path MaelstrandApp::_download_folder() const {
    std::string folder = trim_text(save_dir());
    // Qt hands out UTF-8, which a plain path constructor on Windows would read in the active code
    // page, garbling names outside it.
    return std::filesystem::u8path(folder.empty() ? default_save_dir() : folder);
}

// ---- Event pump ----

void MaelstrandApp::_enqueue_event(const std::string& event_type, const json& payload) {
    events->post(event_type, payload);
}

void MaelstrandApp::_process_events() {
    // A reaction can run a nested event loop, as the question in _on_file_offer() does, and a
    // queued wake then arrives here again. Returning leaves the new events in the queue for the
    // outer loop, which goes on until the queue is empty. Events are thus handled one at a time
    // and in order, and none is shown while the question is open.
    if (pumping_)
        return;
    pumping_ = true;
    while (auto event = events->try_pop()) {
        try {
            _handle_event(event->type, event->payload);
        } catch (const std::exception& error) {
            // A payload that cannot be read (it may come from the peer) costs that one event.
            _append_system("Ignored a \"" + event->type +
                           "\" event that could not be read: " + error.what());
        } catch (...) {
            _append_system("Ignored a \"" + event->type + "\" event that could not be read.");
        }
    }
    pumping_ = false;
}

const std::map<std::string, MaelstrandApp::Reaction>& MaelstrandApp::_reactions() {
    static const std::map<std::string, Reaction> table = {
        {"connected", &MaelstrandApp::_on_connected},
        {"invite_created", &MaelstrandApp::_on_invite_created},
        {"ready", &MaelstrandApp::_on_ready},
        {"peer", &MaelstrandApp::_on_peer},
        {"chat", &MaelstrandApp::_on_chat},
        {"chat_sent", &MaelstrandApp::_on_chat_sent},
        {"file_offer", &MaelstrandApp::_on_file_offer},
        {"transfer", &MaelstrandApp::_on_transfer},
        {"received", &MaelstrandApp::_on_received},
        {"cancelled", &MaelstrandApp::_on_cancelled},
        {"error", &MaelstrandApp::_on_error},
        {"log", &MaelstrandApp::_on_log},
        {"update_checked", &MaelstrandApp::_on_update_checked},
        {"update_check_failed", &MaelstrandApp::_on_update_check_failed},
        {"update_failed", &MaelstrandApp::_on_update_failed},
        {"update_downloaded", &MaelstrandApp::_on_update_downloaded},
    };
    return table;
}

void MaelstrandApp::_handle_event(const std::string& event_type, const json& payload) {
    const auto& table = _reactions();
    auto reaction = table.find(event_type);
    // An event type without an entry in the table is dropped silently, so a new event needs its
    // line there before the window reacts to it.
    if (reaction == table.end())
        return;
    (this->*reaction->second)(payload, json_text(payload, "text"));
}

void MaelstrandApp::_on_connected(const json&, const std::string&) {
    set_status("Waiting for peer");
}

void MaelstrandApp::_on_invite_created(const json& payload, const std::string&) {
    set_pair_code(json_text(payload, "code"));
    if (auto relay = json_text(payload, "relay_url"); !relay.empty())
        set_relay_url(relay);
    _copy_code();
    set_status("Invite ready");
    _append_system(
        "Invite created and copied to the clipboard. Send it to your peer, then press "
        "Connect.");
}

void MaelstrandApp::_on_ready(const json& payload, const std::string& text) {
    _set_connected(true);
    set_status("Encrypted session active");
    fingerprint_label->setText(qtext("Session fingerprint: " + json_text(payload, "fingerprint")));
    _save_active_contact();
    _append_system(text);
}

void MaelstrandApp::_on_peer(const json& payload, const std::string& text) {
    // The name stays in effect for the chat and file lines that follow, so a blank one is replaced
    // here once.
    std::string name = json_text(payload, "name");
    peer_name = name.empty() ? "Peer" : name;
    peer_label->setText(qtext("# " + peer_name));
    _save_active_contact(peer_name);
    _append_system(text);
}

void MaelstrandApp::_on_chat(const json& payload, const std::string&) {
    // Without a "message" member this appends a line with empty text; one that is not a map
    // throws, and the pump reports the event as ignored.
    _append_message(peer_name, json_text(map_member(payload, "message"), "text"), true);
}

void MaelstrandApp::_on_chat_sent(const json& payload, const std::string&) {
    _append_message("You", json_text(map_member(payload, "message"), "text"), false);
}

void MaelstrandApp::_on_file_offer(const json& payload, const std::string&) {
    const json& offer = map_member(payload, "offer");
    std::string file_id = json_text(offer, "file_id");
    std::string filename = member_text_or_empty(offer, "filename");
    if (filename.empty())
        filename = "file";
    std::int64_t size = 0;
    // A missing or null size counts as 0, while one that cannot be read as a whole number throws.
    // This happens before the offer is stored or a row is made, so such an offer leaves neither
    // behind.
    if (offer.contains("size") && !offer["size"].is_null()) {
        auto read = json_to_int(offer["size"]);
        if (!read)
            throw std::invalid_argument("The offer's size is not a whole number.");
        size = *read;
    }
    std::string size_text = _format_bytes(size);

    if (!file_id.empty()) {
        // Kept for _on_cancelled(), which looks the offer up by this id. A second offer with the
        // same id replaces the first.
        transfer_offers[file_id] = offer;
        _upsert_transfer(file_id, {.filename = filename,
                                   .direction = "Receive",
                                   .status = "Offered",
                                   .percent = 0,
                                   .size = size});
    }
    _append_file(peer_name, "Offered " + filename + " (" + size_text + ")");

    // Without a session the automatic download does not apply, and the user is asked instead.
    if (auto running = session(); auto_download() && running) {
        _start_download(file_id, offer);
        return;
    }
    bool accepted = dialogs->question(root, QStringLiteral("Incoming file"),
                                      qtext("Download " + filename + " (" + size_text + ")?"));
    // The question ran a nested event loop: look at the session afresh.
    auto running = session();
    // If the session went away while the question was open, accepting starts nothing. Declining
    // still marks the row, but there is no one left to tell.
    if (accepted) {
        if (running)
            _start_download(file_id, offer);
        return;
    }
    _upsert_transfer(file_id, {.status = "Declined"});
    if (running)
        running->decline_file(offer);
}

void MaelstrandApp::_start_download(const std::string& file_id, const json& offer) {
    auto running = session();
    if (!running)
        return;
    // Rate and time left go back to 0, so that a row used before does not show the figures of its
    // earlier attempt while it is queued.
    _upsert_transfer(file_id, {.status = "Queued", .rate_bps = 0, .eta_seconds = 0});
    running->download_offer(offer, _download_folder());
}

void MaelstrandApp::_on_transfer(const json& payload, const std::string& text) {
    _update_transfer_progress(payload);
    progress->setText(qtext(text));
}

void MaelstrandApp::_on_received(const json& payload, const std::string& text) {
    progress->clear();
    _upsert_transfer(json_text(payload, "id"), {.filename = json_text(payload, "filename"),
                                                .direction = "Receive",
                                                .status = "Received",
                                                .percent = 100,
                                                .size = member_or_absent(payload, "size"),
                                                .path = json_text(payload, "path")});
    _append_file(peer_name, text);
}

void MaelstrandApp::_on_cancelled(const json& payload, const std::string& text) {
    progress->clear();
    const std::string id = json_text(payload, "id");
    // value() throws if the payload is not a map or the member is not a boolean, and the pump then
    // gives up on this event before the row is changed.
    const bool by_peer = payload.value("by_peer", false);
    const std::string direction = direction_of(payload);
    _upsert_transfer(id, {.filename = json_text(payload, "filename"),
                          .direction = direction,
                          .status = by_peer ? CANCELED_BY_PEER_STATUS : "Canceled",
                          .size = member_or_absent(payload, "size"),
                          .rate_bps = 0,
                          .eta_seconds = 0,
                          .detail = by_peer ? text : std::string()});
    // Once the sender knows of the cancel it uploads nothing more, so a retry of the download
    // would wait for chunks that never come; a new send of the file goes on from the partial
    // file instead.
    auto running = session();
    if (auto offer = transfer_offers.find(id);
        direction == RECEIVE_DIRECTION && offer != transfer_offers.end()) {
        // The copy has to come before the erase below, which destroys the stored offer.
        partial_offers[id] = offer->second;
        // For a cancel made on this side, the offer goes if a session is running and its peer
        // lists CANCEL_CAPABILITY. Otherwise it stays in transfer_offers, next to the copy in
        // partial_offers.
        if (by_peer || (running && running->peer_capabilities().count(CANCEL_CAPABILITY)))
            transfer_offers.erase(offer);
    }
    _append_system(text);
}

void MaelstrandApp::_on_error(const json& payload, const std::string& text) {
    set_status("Needs attention");
    _set_status_colour(RED);
    // An error without an id concerns no particular transfer and leaves the rows alone.
    if (!json_text(payload, "id").empty())
        _mark_transfer_failed(payload);
    _append_system("Error: " + text, "error");
}

void MaelstrandApp::_on_log(const json&, const std::string& text) {
    _append_system(text);
}

// ---- Window state ----

void MaelstrandApp::_set_connected(bool connected) {
    _set_status_colour(connected ? GREEN : MUTED);
    send_button->setEnabled(connected);
    attach_button->setEnabled(connected);
}

// Copies the fields as they stand in the window, except that a blank download folder is stored as
// the default one's path. The relay key and the account credential are not among the fields handed
// over. The new config is in effect in memory even if writing it fails; that failure is reported
// and not thrown, so _close() still goes on to stop the session.
void MaelstrandApp::_remember_settings() {
    ConfigFields fields;
    fields.relay_url = relay_url();
    fields.api_url = api_url();
    fields.display_name = display_name();
    fields.contacts = contacts;
    fields.save_dir = path_to_utf8(_download_folder());
    fields.auto_download = auto_download();
    config = make_config(fields);
    try {
        _save_config(config);
    } catch (const std::exception& error) {
        _append_system(std::string("Could not save the settings: ") + error.what(), "error");
    }
}

void MaelstrandApp::_close() {
    if (closed_)
        return;
    closed_ = true;
    {
        // Set under the mutex that also guards the session, and before the session is fetched
        // below, so a thread that checks the flag under this lock sees it before stop() is called.
        std::lock_guard lock(shared->mutex);
        shared->closed = true;
    }
    _remember_settings();
    if (auto running = session())
        running->stop();
    // The permission has to come first, because closeEvent() ignores a close that is not yet
    // allowed. When _close() was itself called from closeEvent(), that event does the closing.
    root->allow_close();
    root->close();
}

// ---- Helpers ----

std::int64_t MaelstrandApp::_safe_int(const json& value, std::int64_t fallback) {
    // The qualified name reaches the free function; unqualified, the member would call itself. The
    // two helpers below do the same.
    return maelstrand::_safe_int(value, fallback);
}

std::optional<std::int64_t> MaelstrandApp::_optional_int(const json& value) {
    return maelstrand::_optional_int(value);
}

bool MaelstrandApp::_timestamp_expired(const json& value, std::int64_t grace_seconds) {
    return maelstrand::_timestamp_expired(value, grace_seconds);
}

}  // namespace maelstrand::gui
