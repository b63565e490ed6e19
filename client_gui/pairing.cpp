// Pairing: invites, connections and the saved contacts.
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QTreeWidget>

#include "client_gui/app.h"
#include "core/text_util.h"
#include "net/account_client.h"
#include "net/invite_request.h"
#include "state/contacts.h"

namespace maelstrand::gui {
namespace {

// Reads the text as UTF-8, the encoding that toStdString gives on the way back.
QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// What the connect worker takes from the GUI thread before it starts.
struct ConnectRequest {
    PairInvite invite;
    // The first choice of relay; relay_access may put a renewed address in its place.
    std::string relay_url;
    // Needed only for renewing a contact's access; an invite without a contact token connects
    // without it.
    std::string api_url;
    std::string relay_key;
    std::string display_name;
};

// The relay address and token to connect with: the invite's own, or, for a saved contact with a
// contact token, renewed ones from the account service. A renewal that fails is fatal only when
// the old access has run out (or is about to).
std::pair<std::string, std::string> relay_access(const ConnectRequest& request, EventQueue& events,
                                                 SharedConnection& shared) {
    const PairInvite& invite = request.invite;
    std::string relay = request.relay_url;
    std::string token = invite.relay_token;
    // A plain invite has nothing to renew, so the account service is not contacted.
    if (invite.contact_token.empty())
        return {relay, token};
    try {
        json reply = AccountServiceClient(request.api_url).refresh_contact(invite.contact_token);
        if (auto renewed_relay = trim_text(member_text_or_empty(reply, "relay_url"));
            !renewed_relay.empty()) {
            // A reply may leave the address out; the old relay then stays in use with the new
            // token.
            relay = renewed_relay;
        }
        auto renewed_token = truthy_member_text(reply, "relay_token");
        // Caught by the handler below, so a reply without a token is treated like a failed
        // request.
        if (!renewed_token)
            throw AccountServiceError("The account service did not issue a relay token.");
        token = *renewed_token;
        // Keeps the pair code, the contact token and that token's expiry; the relay, its token and
        // their expiry are the new ones.
        PairInvite renewed{invite.pair_code,
                           relay,
                           token,
                           request.api_url,
                           invite.contact_token,
                           _optional_int(reply.value("expires_at", json())),
                           invite.contact_expires_at};
        {
            // This runs on a worker thread, so the shared invite is replaced under the lock. It is
            // the renewed one that should be saved with the contact.
            std::lock_guard lock(shared.mutex);
            shared.pending_contact_invite = renewed;
        }
        events.post("log", {{"text", "Saved contact access refreshed."}});
        return {relay, token};
    } catch (const std::exception&) {
        json expiry = invite.expires_at ? json(*invite.expires_at) : json();
        if (_timestamp_expired(expiry))
            throw;
        events.post(
            "log",
            {{"text", "Could not refresh saved contact access, using the existing relay token."}});
        // Returns the original pair, not the locals: relay may already hold the new address when
        // the reply lacked a token, and the old token belongs with the old relay.
        return {request.relay_url, invite.relay_token};
    }
}

// Runs on a worker thread and reports back only through shared and the event queue. connecting
// stays true until the session has started or failed, which keeps a second attempt out.
void run_connect_worker(const ConnectRequest& request, const std::shared_ptr<EventQueue>& events,
                        const std::shared_ptr<SharedConnection>& shared) {
    try {
        auto [relay, token] = relay_access(request, *events, *shared);
        auto session = SecureSession::create(relay, request.invite.pair_code, request.display_name,
                                             events->sink_for(), request.relay_key, token);
        session->start();
        bool abandoned = false;
        {
            // Clearing connecting, checking closed and publishing the session happen under one
            // lock, so no other holder of the mutex sees an attempt that is over but whose session
            // is not yet there.
            std::lock_guard lock(shared->mutex);
            shared->connecting = false;
            abandoned = shared->closed;
            if (!abandoned)
                shared->session = session;
        }
        // The window closed while this worker connected: nobody will stop this session later.
        if (abandoned) {
            // Called outside the lock, so the mutex is not held while the session shuts down.
            session->stop();
            return;
        }
        events->post("connected", json::object());
    } catch (const std::exception& error) {
        {
            // Cleared before the error is posted, so that whoever handles the event can start a
            // new attempt at once.
            std::lock_guard lock(shared->mutex);
            shared->connecting = false;
        }
        events->post("error", {{"text", error.what()}});
    }
}

}  // namespace

// ---- Invites ----

void MaelstrandApp::_create_code() {
    PairCode code = generate_pair_code();
    std::string api = api_url_in_effect();
    std::string relay = relay_url_in_effect();
    _remember_settings();
    set_status("Creating invite...");
    // The worker gets copies of everything it needs and no pointer to the window; its result comes
    // back as an event, either the invite or the error text.
    workers->spawn([events = events, code, api, relay, credential = account_credential] {
        try {
            CreatedInvite invite = request_invite(code, api, relay, credential);
            events->post("invite_created",
                         {{"code", invite.code}, {"relay_url", invite.relay_url}});
        } catch (const std::exception& error) {
            events->post("error",
                         {{"text", std::string("Invite creation failed: ") + error.what()}});
        }
    });
}

void MaelstrandApp::_copy_code() {
    QString text = qtext(trim_text(pair_code()));
    // With no code to copy, the clipboard keeps what it had.
    if (text.isEmpty())
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

// ---- Connections ----

void MaelstrandApp::_connect() {
    if (session()) {
        dialogs->information(root, QStringLiteral("Already connected"),
                             QStringLiteral("Restart the app to connect to a different invite."));
        return;
    }
    PairInvite invite;
    try {
        // Parsing throws on bad input, so nothing has been changed or saved when the error box
        // appears.
        invite = parse_invite(pair_code());
    } catch (const std::exception& error) {
        dialogs->error(root, QStringLiteral("Pairing invite"), qtext(error.what()));
        return;
    }
    _connect_invite(invite, "invite");
}

// The common path for typed invites and saved contacts: it gathers all input on the GUI thread,
// stores the pending invite and settings, then starts the worker. source changes only the wording
// shown to the user.
void MaelstrandApp::_connect_invite(const PairInvite& parsed_invite, const std::string& source,
                                    const std::string& contact_id) {
    bool connecting = false;
    {
        // The flag is copied out and the lock released before the dialog opens; a modal box held
        // under the mutex would block the worker that needs it to finish.
        std::lock_guard lock(shared->mutex);
        connecting = shared->connecting;
    }
    if (connecting) {
        dialogs->information(root, QStringLiteral("Connecting"),
                             QStringLiteral("A connection attempt is already running."));
        return;
    }
    ConnectRequest request;
    request.invite = parsed_invite;
    std::string invite_relay = trim_text(parsed_invite.relay_url);
    std::string invite_api = trim_text(parsed_invite.api_url);
    // The invite's own addresses win over the settings; an address of blanks counts as missing,
    // since both were trimmed.
    request.relay_url = invite_relay.empty() ? relay_url_in_effect() : invite_relay;
    request.api_url = invite_api.empty() ? api_url_in_effect() : invite_api;
    request.relay_key = relay_key();
    request.display_name = display_name();

    if (!invite_relay.empty())
        set_relay_url(invite_relay);
    set_pending_contact_invite(parsed_invite);
    // Remembered for _save_active_contact, so that connecting to a saved contact updates its
    // record instead of adding one.
    pending_contact_id = contact_id;
    _remember_settings();
    bool from_contact = source == "contact";
    set_status(from_contact ? "Refreshing contact..." : "Connecting...");
    _append_system(from_contact ? "Refreshing saved contact." : "Connecting to relay.");

    {
        std::lock_guard lock(shared->mutex);
        // Must be set before the worker starts: a worker that failed quickly would clear the flag
        // first, and setting it afterwards would block every later attempt.
        shared->connecting = true;
    }
    workers->spawn([request = std::move(request), events = events, shared = shared] {
        run_connect_worker(request, events, shared);
    });
}

void MaelstrandApp::_connect_selected_contact() {
    if (session()) {
        dialogs->information(root, QStringLiteral("Already connected"),
                             QStringLiteral("Restart the app to connect to a different contact."));
        return;
    }
    std::string id = _selected_contact_id();
    if (id.empty()) {
        dialogs->information(root, QStringLiteral("Saved contacts"),
                             QStringLiteral("Select a saved contact first."));
        return;
    }
    auto contact = find_contact(contacts, id);
    if (!contact) {
        dialogs->information(root, QStringLiteral("Saved contacts"),
                             QStringLiteral("That saved contact could not be found."));
        // The list showed an entry that is no longer in contacts, so it is rebuilt.
        _refresh_contacts_view();
        return;
    }
    PairInvite invite;
    try {
        invite = invite_from_contact(*contact);
    } catch (const std::exception& error) {
        dialogs->error(root, QStringLiteral("Saved contact"), qtext(error.what()));
        return;
    }
    _connect_invite(invite, "contact", json_text(*contact, "id"));
}

void MaelstrandApp::_connect_contact_from_event(QTreeWidgetItem* item) {
    if (!item)
        return;
    // _connect_selected_contact works from the selection, so the item is made current first.
    contact_tree->setCurrentItem(item);
    _connect_selected_contact();
}

// ---- Saved contacts ----

void MaelstrandApp::_save_active_contact(const std::string& name) {
    auto invite = pending_contact_invite();
    if (!invite)
        return;
    // A contact not saved before is filed under the session id of its pair code. The name is
    // chosen in order: the one given, the one already saved, then peer_name.
    std::string id = pending_contact_id.empty() ? invite->pair_code.session_id : pending_contact_id;
    auto found = find_contact(contacts, id);
    std::string chosen = trim_text(name);
    if (chosen.empty() && found)
        chosen = trim_text(json_text(*found, "name"));
    if (chosen.empty())
        chosen = peer_name;
    // A known contact is passed on whole, a new one as an object with just its id.
    json existing = found ? *found : json{{"id", id}};
    json record = contact_from_invite(*invite, chosen, existing, unix_seconds());
    contacts = upsert_contact(contacts, record);
    // Later saves in this session then find the record just written.
    pending_contact_id = json_text(record, "id");
    _remember_settings();
    _refresh_contacts_view();
}

std::string MaelstrandApp::_selected_contact_id() const {
    QTreeWidgetItem* item = contact_tree->currentItem();
    // A tree can have a current item that is not selected; it must not count as the user's choice.
    if (!item || !item->isSelected())
        return {};
    return item->data(0, Qt::UserRole).toString().toStdString();
}

void MaelstrandApp::_refresh_contacts_view() {
    // Read before clear(), which deletes the items and the selection with them.
    std::string selected = _selected_contact_id();
    contact_tree->clear();
    QTreeWidgetItem* reselect = nullptr;
    for (const json& contact : contacts) {
        std::string id = json_text(contact, "id");
        // Without an id the entry could not be found again from the tree, so it is not shown.
        if (id.empty())
            continue;
        std::string name = json_text(contact, "name");
        auto* item = new QTreeWidgetItem(
            contact_tree,
            {qtext(name.empty() ? "Peer" : name),
             qtext(_format_contact_time(contact.value("last_connected_at", json())))});
        item->setData(0, Qt::UserRole, qtext(id));
        if (id == selected)
            reselect = item;
    }
    // If the selected contact is gone, nothing is selected again.
    if (reselect)
        contact_tree->setCurrentItem(reselect);
}

void MaelstrandApp::_rename_selected_contact() {
    std::string id = _selected_contact_id();
    if (id.empty()) {
        dialogs->information(root, QStringLiteral("Rename contact"),
                             QStringLiteral("Select a saved contact first."));
        return;
    }
    auto contact = find_contact(contacts, id);
    if (!contact) {
        _refresh_contacts_view();
        return;
    }
    auto name =
        dialogs->text_input(root, QStringLiteral("Rename contact"), QStringLiteral("Contact name:"),
                            qtext(json_text(*contact, "name")));
    // No value means cancelled. An accepted empty text is passed on to rename_contact.
    if (!name)
        return;
    contacts = rename_contact(contacts, id, name->toStdString());
    _remember_settings();
    _refresh_contacts_view();
}

void MaelstrandApp::_forget_selected_contact() {
    std::string id = _selected_contact_id();
    if (id.empty()) {
        dialogs->information(root, QStringLiteral("Forget contact"),
                             QStringLiteral("Select a saved contact first."));
        return;
    }
    auto contact = find_contact(contacts, id);
    // A contact that cannot be found, or has no name, is still offered for removal under a neutral
    // wording.
    std::string name = contact ? json_text(*contact, "name") : "";
    if (name.empty())
        name = "this contact";
    if (!dialogs->question(
            root, QStringLiteral("Forget contact"),
            qtext("Forget " + name + "? You will need a new invite to reconnect later."))) {
        return;
    }
    contacts = remove_contact(contacts, id);
    _remember_settings();
    _refresh_contacts_view();
}

std::string MaelstrandApp::_format_contact_time(const json& value) {
    return _format_contact_time(value, unix_seconds());
}

// Works in whole seconds and rounds down: 3599 seconds give "59m ago", 7199 give "1h ago". From
// seven days (604800 seconds) on, the local date is shown instead.
std::string MaelstrandApp::_format_contact_time(const json& value, std::int64_t now) {
    std::int64_t when = _safe_int(value, 0);
    if (when <= 0)
        return "Never";
    // A time in the future, as after a clock change, counts as zero elapsed and shows "Now".
    std::int64_t elapsed = std::max<std::int64_t>(0, now - when);
    if (elapsed < 60)
        return "Now";
    if (elapsed < 3600)
        return std::to_string(elapsed / 60) + "m ago";
    if (elapsed < 86400)
        return std::to_string(elapsed / 3600) + "h ago";
    if (elapsed < 604800)
        return std::to_string(elapsed / 86400) + "d ago";
    return local_time_text(when, "%b %d");
}

}  // namespace maelstrand::gui
