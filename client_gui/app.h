// MaelstrandApp: the desktop client's state, its window and its reactions, on the GUI thread.
//
// One object per run. It owns the configuration, the contact book, the transfer rows and at most
// one SecureSession, and it builds and owns the reactions of every widget of the root window.
// Its member functions are defined in the file of the window area they serve: app.cpp (state,
// event pump, dispatcher), window.cpp (layout and widget helpers), pairing.cpp (invites,
// connections, saved contacts), chat.cpp (the conversation), transfers.cpp (the transfers
// list), files.cpp (sending files, the download folder), self_update.cpp (updates).
//
// Threads. Everything here runs on the GUI thread, with two exceptions:
//   - `events` is posted to from any thread (session threads, the client's own workers); the
//     pump drains it on the GUI thread after a queued wake-up, one event at a time, in order.
//   - the connect worker publishes the session and a renewed pending invite through `shared`
//     (a mutex), and the GUI thread reads them there.
// Worker threads capture the values they need before they start, and hold only `events` and
// `shared`, so a worker that outlives the window never touches a freed object.
#pragma once

#include <QObject>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client_gui/desktop.h"
#include "client_gui/dialogs.h"
#include "client_gui/self_update.h"
#include "client_gui/transfers.h"
#include "client_gui/update/update_state.h"
#include "core/event_queue.h"
#include "core/invite.h"
#include "core/json_util.h"
#include "core/sync.h"
#include "session/session.h"

class QCheckBox;
class QFrame;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMimeData;
class QPlainTextEdit;
class QPushButton;
class QTextEdit;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

namespace maelstrand::gui {

// Process-wide drag-and-drop state, set by _create_root before the window exists.
inline bool DROP_AVAILABLE = false;
inline std::string DROP_ERROR;

// The top-level window. A close request from the title bar goes to the handler (which decides
// whether and when the window goes); close() after allow_close() closes it for real.
class RootWindow : public QWidget {
    Q_OBJECT
  public:
    RootWindow() = default;
    void set_close_handler(std::function<void()> handler) { close_handler_ = std::move(handler); }
    void allow_close() { close_allowed_ = true; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    std::function<void()> close_handler_;
    bool close_allowed_ = false;
};

// The root window, drop-capable when possible; sets DROP_AVAILABLE and DROP_ERROR.
std::unique_ptr<RootWindow> _create_root();

// What the connect worker shares with the GUI thread.
struct SharedConnection {
    mutable std::mutex mutex;
    std::shared_ptr<SecureSession> session;
    std::optional<PairInvite> pending_contact_invite;
    bool connecting = false;  // a connect worker runs
    bool closed = false;      // the window closed; a session that starts now is stopped
};

// The current Unix time in whole seconds.
std::int64_t unix_seconds();
// A Unix time as local wall-clock text in a C time format ("%b %d").
std::string local_time_text(std::int64_t unix_time, const char* format);

// Where the window's outside calls go; tests put their own in.
struct AppServices {
    std::shared_ptr<Desktop> desktop;  // default: the platform's desktop
    std::shared_ptr<Dialogs> dialogs;  // default: Qt's modal dialogs
};

class MaelstrandApp : public QObject {
    Q_OBJECT
  public:
    explicit MaelstrandApp(RootWindow* root, AppServices services = {});
    ~MaelstrandApp() override;
    MaelstrandApp(const MaelstrandApp&) = delete;
    MaelstrandApp& operator=(const MaelstrandApp&) = delete;

    // ==== State (app.cpp) ====
    RootWindow* root;
    std::shared_ptr<EventQueue> events = EventQueue::create();
    std::shared_ptr<SharedConnection> shared = std::make_shared<SharedConnection>();
    std::optional<json> update_info;
    std::map<std::string, TransferRow> transfers;
    std::map<std::string, json> transfer_offers;
    // The offers of downloads that ended without the file and may have left a partial file for
    // a later offer of the same file to resume; Clear Done deletes those partial files.
    std::map<std::string, json> partial_offers;
    std::string peer_name = "Peer";
    json config;
    json contacts;
    std::string pending_contact_id;
    // Sent with invite requests: the file named by MAELSTRAND_ACCOUNT_KEY_FILE, else the
    // variable MAELSTRAND_ACCOUNT_KEY, read once at start.
    std::string account_credential;
    bool show_advanced = false;
    std::shared_ptr<Desktop> desktop;
    std::shared_ptr<Dialogs> dialogs;
    // The client's own worker threads (invite, connect, update check and download).
    std::shared_ptr<ThreadGroup> workers = ThreadGroup::create();

    std::shared_ptr<SecureSession> session() const;
    std::optional<PairInvite> pending_contact_invite() const;
    void set_pending_contact_invite(std::optional<PairInvite> invite);

    // The edit fields, read and written through their widgets.
    std::string relay_url() const;
    std::string api_url() const;
    std::string relay_key() const;
    std::string display_name() const;
    std::string pair_code() const;
    std::string status() const;
    std::string update_status() const;
    std::string save_dir() const;
    bool auto_download() const;
    void set_pair_code(const std::string& text);
    void set_relay_url(const std::string& text);
    void set_status(const std::string& text);
    void set_update_status(const std::string& text);
    // The relay and account-service addresses of the fields, trimmed, else the defaults.
    std::string relay_url_in_effect() const;
    std::string api_url_in_effect() const;
    // The download folder in effect: `save_dir` trimmed, else the default download folder.
    std::filesystem::path _download_folder() const;

    // Callable from any thread; the event sink of every session and worker.
    void _enqueue_event(const std::string& event_type, const json& payload);
    // Invoked by name from the wake-up, so that nothing of ours crosses threads inside the
    // toolkit's posted event: the events themselves cross through `events`, under its lock.
    Q_INVOKABLE void _process_events();
    void _handle_event(const std::string& event_type, const json& payload);
    void _set_connected(bool connected);
    void _remember_settings();
    void _close();

    static std::int64_t _safe_int(const json& value, std::int64_t fallback = 0);
    static std::optional<std::int64_t> _optional_int(const json& value);
    static bool _timestamp_expired(const json& value, std::int64_t grace_seconds = 60);

    // The dispatcher's reactions, one per event type; `text` is the payload's "text".
    using Reaction = void (MaelstrandApp::*)(const json& payload, const std::string& text);
    static const std::map<std::string, Reaction>& _reactions();
    void _on_connected(const json& payload, const std::string& text);
    void _on_invite_created(const json& payload, const std::string& text);
    void _on_ready(const json& payload, const std::string& text);
    void _on_peer(const json& payload, const std::string& text);
    void _on_chat(const json& payload, const std::string& text);
    void _on_chat_sent(const json& payload, const std::string& text);
    void _on_file_offer(const json& payload, const std::string& text);
    void _on_transfer(const json& payload, const std::string& text);
    void _on_received(const json& payload, const std::string& text);
    void _on_cancelled(const json& payload, const std::string& text);
    void _on_error(const json& payload, const std::string& text);
    void _on_log(const json& payload, const std::string& text);
    void _on_update_checked(const json& payload, const std::string& text);
    void _on_update_check_failed(const json& payload, const std::string& text);
    void _on_update_failed(const json& payload, const std::string& text);
    void _on_update_downloaded(const json& payload, const std::string& text);
    // Starts the download of an offer into the download folder in effect.
    void _start_download(const std::string& file_id, const json& offer);

    // ==== Window (window.cpp) ====
    QFrame* sidebar = nullptr;  // a scroll area around the sidebar's content
    QFrame* main_area = nullptr;
    QFrame* header = nullptr;
    QPushButton* update_button = nullptr;
    QPushButton* advanced_button = nullptr;
    QFrame* advanced_frame = nullptr;
    QLineEdit* relay_url_entry = nullptr;
    QLineEdit* api_url_entry = nullptr;
    QLineEdit* relay_key_entry = nullptr;
    QLineEdit* display_name_entry = nullptr;
    QLineEdit* code_entry = nullptr;
    QPushButton* create_button = nullptr;
    QPushButton* copy_button = nullptr;
    QPushButton* connect_button = nullptr;
    QTreeWidget* contact_tree = nullptr;
    QPushButton* contact_connect_button = nullptr;
    QPushButton* rename_button = nullptr;
    QPushButton* forget_button = nullptr;
    QLineEdit* save_dir_entry = nullptr;
    QPushButton* browse_button = nullptr;
    QPushButton* open_folder_button = nullptr;
    QCheckBox* auto_download_check = nullptr;
    QLabel* status_label = nullptr;
    QLabel* peer_label = nullptr;
    QLabel* fingerprint_label = nullptr;
    QTextEdit* chat = nullptr;
    QFrame* transfers_section = nullptr;
    QFrame* transfers_box = nullptr;
    QPushButton* cancel_transfer_button = nullptr;
    QPushButton* retry_transfer_button = nullptr;
    QPushButton* show_file_button = nullptr;
    QPushButton* clear_done_button = nullptr;
    QTreeWidget* transfer_tree = nullptr;
    QFrame* composer = nullptr;
    QLabel* drop_zone = nullptr;
    QPushButton* attach_button = nullptr;
    QFrame* message_frame = nullptr;
    QPlainTextEdit* message_input = nullptr;
    QPushButton* send_button = nullptr;
    QLabel* progress = nullptr;
    // The status label's text colour, one of the colour constants.
    std::string status_colour;

    void _build_ui();
    void _build_sidebar();
    void _build_main_area();
    void _style_widgets();
    QLineEdit* _field(QVBoxLayout* layout, const QString& label, const QString& value,
                      QChar show = QChar());
    QPushButton* _button(QWidget* parent, const QString& text, std::function<void()> command,
                         const char* bg = nullptr, const char* fg = nullptr, int width = 0);
    void _register_drop(QWidget* widget);
    void _register_drop_targets(const std::vector<QWidget*>& widgets);
    void _toggle_advanced();
    void _sync_advanced_visibility();
    void _set_status_colour(const char* colour);
    // Drops on the registered targets (outside the sidebar), Return in the message input.
    bool eventFilter(QObject* watched, QEvent* event) override;

    // ==== Pairing and saved contacts (pairing.cpp) ====
    void _create_code();
    void _copy_code();
    void _connect();
    void _connect_invite(const PairInvite& parsed_invite, const std::string& source,
                         const std::string& contact_id = "");
    void _connect_selected_contact();
    void _connect_contact_from_event(QTreeWidgetItem* item);
    void _rename_selected_contact();
    void _forget_selected_contact();
    std::string _selected_contact_id() const;
    void _refresh_contacts_view();
    void _save_active_contact(const std::string& name = "");
    static std::string _format_contact_time(const json& value);
    static std::string _format_contact_time(const json& value, std::int64_t now);

    // ==== Chat (chat.cpp) ====
    bool _send_message_event(QKeyEvent* event);
    bool _newline_event(QKeyEvent* event);
    void _send_message();
    bool _ready_or_warn();
    void _append_system(const std::string& text, const std::string& style = "system");
    void _append_message(const std::string& sender, const std::string& text, bool remote);
    void _append_file(const std::string& sender, const std::string& text);
    void _insert_chat(const std::string& text, const std::string& style);
    static std::string _chat_time_stamp();

    // ==== Transfers view (transfers.cpp) ====
    void _upsert_transfer(const std::string& transfer_id, const TransferUpdate& update);
    void _update_transfer_progress(const json& payload);
    void _mark_transfer_failed(const json& payload);
    std::string _selected_transfer_id() const;
    void _open_selected_transfer();
    void _open_transfer_from_event(QTreeWidgetItem* item);
    void _cancel_selected_transfer();
    void _retry_selected_transfer();
    void _clear_completed_transfers();
    // Repaints one row from its record now; the rows whose numbers changed since their last
    // repaint; removes a record with its row.
    void _paint_transfer_row(const std::string& transfer_id);
    void _paint_pending_transfer_rows();
    void _remove_transfer(const std::string& transfer_id);
    static std::string _format_bytes(const json& size);
    static std::string _format_percent(const json& value);
    static std::string _format_speed(const json& value);
    static std::string _format_eta(const json& value);

    // ==== Self-update (self_update.cpp) ====
    // The update button's state and the offered manifest; update_info mirrors the latter.
    update::UpdateState update_state;
    std::shared_ptr<UpdateHandOver> hand_over = platform_hand_over();
    void _check_for_updates();
    void _install_update();
    void _show_update_state();
    static std::filesystem::path _update_download_path(const std::string& version);
    static std::filesystem::path _installer_download_path(const std::string& version);
    bool _is_frozen_app() const;
    static void _verify_update_executable(const std::filesystem::path& path);
    void _launch_self_update(const std::filesystem::path& update_path);
    void _launch_installer_update(const std::filesystem::path& installer_path);

    // ==== Sending files and the download folder (files.cpp) ====
    void _choose_file();
    void _drop_files(const QMimeData& data);
    // The new transfer's id, or the empty text when nothing was sent.
    std::string _send_file(const std::string& path);
    static std::vector<std::string> _extract_drop_paths(const std::string& data);
    static std::optional<std::string> _drop_item_to_path(const std::string& raw_item);
    void _browse_save_dir();
    void _open_download_folder();
    void _open_path(const std::filesystem::path& path);
    void _show_in_file_manager(const std::filesystem::path& path);

  private:
    // The list's item of every row, and the rows whose numbers changed since their last repaint
    // (repainted together by the timer).
    std::map<std::string, QTreeWidgetItem*> transfer_items_;
    std::set<std::string> transfer_dirty_;
    QTimer* transfer_repaint_timer_ = nullptr;
    // The widgets (and scroll-area viewports) that take file drops.
    std::set<QObject*> drop_targets_;
    // Set while the pump hands out events, so a nested event loop (a modal question) cannot
    // start a second drain; the outer drain goes on when the question closes.
    bool pumping_ = false;
    // Whether the chat is scrolled to its end (and should stay there).
    bool chat_at_end_ = true;
    bool closed_ = false;
    // Cleared by the destructor, so a wake-up posted by a late worker never reaches a freed
    // object.
    struct WakeTarget {
        std::mutex mutex;
        QObject* target = nullptr;
    };
    std::shared_ptr<WakeTarget> wake_target_ = std::make_shared<WakeTarget>();
};

}  // namespace maelstrand::gui
