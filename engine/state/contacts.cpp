/*
 * Turns invites into saved contact records and back, and edits the book of those records as JSON
 * values. contact_from_invite packs the pair code and both tokens into one small JSON text,
 * protects it and stores it beside the readable addresses and dates; invite_from_contact reverses
 * this. Loading, adding and renaming pass the book through normalise_book, which drops incomplete
 * records and restores the order, while removing and finding take the records as they stand.
 */
#include "state/contacts.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "state/secret_store.h"
#include "core/text_util.h"

namespace maelstrand {
namespace {

// The fraction of a second is dropped, so two changes within one second get equal times and the
// stable sort decides their order.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

json member_or_null(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? json() : *it;
}

json nullable(std::optional<std::int64_t> value) {
    return value ? json(*value) : json();
}

std::string default_name(std::string_view session_id) {
    return "Peer " + last_chars(session_id, 4);
}

// The record in its normal form, or nullopt when it lacks an id, a session id or a secret.
std::optional<json> normalise(const json& item) {
    if (!item.is_object())
        return std::nullopt;
    // The id and the session id stand in for each other, but only the session id is upper-cased: a
    // record with just session_id "ab12cd" gets id "ab12cd", session_id "AB12CD" and, without a
    // name, "Peer 12CD".
    std::string id = trim_text(truthy_member_text(item, "id")
                                   .value_or(truthy_member_text(item, "session_id").value_or("")));
    std::string session_id =
        ascii_upper(trim_text(truthy_member_text(item, "session_id").value_or(id)));
    std::string secret = trim_text(member_text_or_empty(item, "secret"));
    // Tested after trimming, so a field of blanks counts as missing.
    if (id.empty() || session_id.empty() || secret.empty())
        return std::nullopt;
    std::string name =
        trim_text(truthy_member_text(item, "name").value_or(default_name(session_id)));
    return json{
        {"id", id},
        {"name", name},
        {"session_id", session_id},
        {"relay_url", trim_text(member_text_or_empty(item, "relay_url"))},
        {"api_url", trim_text(member_text_or_empty(item, "api_url"))},
        {"created_at", _safe_int(member_or_null(item, "created_at"))},
        {"updated_at", _safe_int(member_or_null(item, "updated_at"))},
        {"last_connected_at", _safe_int(member_or_null(item, "last_connected_at"))},
        {"expires_at", nullable(_optional_int(member_or_null(item, "expires_at")))},
        {"contact_expires_at", nullable(_optional_int(member_or_null(item, "contact_expires_at")))},
        {"secret", secret}};
}

// Newest connection first, then newest change; equal records keep their order.
json normalise_book(const json& items) {
    std::vector<json> book;
    if (items.is_array()) {
        for (const auto& item : items) {
            if (auto record = normalise(item))
                book.push_back(std::move(*record));
        }
    }
    // The sort reads both times as integers without checking, which holds because normalise has
    // just written them. Pairs compare by their first member: (200, 5) comes before (100, 900).
    std::stable_sort(book.begin(), book.end(), [](const json& a, const json& b) {
        auto key = [](const json& r) {
            return std::pair(r["last_connected_at"].get<std::int64_t>(),
                             r["updated_at"].get<std::int64_t>());
        };
        return key(a) > key(b);
    });
    return json(std::move(book));
}

// The book's elements, or none when it is not an array.
const json& elements(const json& contacts) {
    // Static because the function returns a reference; a local empty array would be gone before
    // the caller's loop used it.
    static const json none = json::array();
    return contacts.is_array() ? contacts : none;
}

std::string contact_id(const json& record) {
    return json_text(record, "id");
}

// Compact, in this fixed member order, with every character outside ASCII escaped.
std::string secret_payload(const PairInvite& invite) {
    // ordered_json keeps the members as listed, where plain json would sort them by key. The "v"
    // member is the version that invite_from_contact demands.
    nlohmann::ordered_json payload = {{"v", 1},
                                      {"pair", invite.pair_code.display()},
                                      {"relay_token", invite.relay_token},
                                      {"contact_token", invite.contact_token}};
    return payload.dump(-1, ' ', /*ensure_ascii=*/true);
}

json read_secret_payload(const json& contact) {
    try {
        // An empty secret, or one with an unknown tag, comes back as empty text, which is not
        // JSON, so it ends in the same error as a failed decryption.
        return json::parse(unprotect_secret(member_text_or_empty(contact, "secret")));
    } catch (const std::exception&) {
        throw std::invalid_argument("Saved contact could not be decrypted.");
    }
}

}  // namespace

json load_contacts(const json& config) {
    if (!config.is_object())
        return json::array();
    auto it = config.find(CONFIG_KEY);
    return it == config.end() ? json::array() : normalise_book(*it);
}

json contact_from_invite(const PairInvite& invite, std::string_view name, const json& existing,
                         std::optional<std::int64_t> connected_at) {
    const std::int64_t now = unix_now();
    const std::string& session_id = invite.pair_code.session_id;
    // Keeping the existing id lets upsert_contact replace the old record even when the new invite
    // has another session id: id "A1" stays while session_id becomes "B2".
    std::string id = trim_text(truthy_member_text(existing, "id").value_or(session_id));
    std::int64_t created_at =
        existing.is_object() ? _safe_int(member_or_null(existing, "created_at")) : 0;
    std::string shown = trim_text(name);
    if (shown.empty())
        shown = truthy_member_text(existing, "name").value_or(default_name(session_id));
    // A creation time of 0 counts as unknown and becomes now. A connected_at of 0 is kept, since
    // only an absent value is replaced, so a contact can be saved as never connected.
    return json{{"id", id},
                {"name", shown},
                {"session_id", session_id},
                {"relay_url", trim_text(invite.relay_url)},
                {"api_url", trim_text(invite.api_url)},
                {"created_at", created_at != 0 ? created_at : now},
                {"updated_at", now},
                {"last_connected_at", connected_at.value_or(now)},
                {"expires_at", nullable(invite.expires_at)},
                {"contact_expires_at", nullable(invite.contact_expires_at)},
                {"secret", protect_secret(secret_payload(invite))}};
}

PairInvite invite_from_contact(const json& contact) {
    json payload = read_secret_payload(contact);
    // A missing or false version counts as 0, one that does not convert as not 1.
    bool version_one = payload.is_object() && _safe_int(member_or_null(payload, "v")) == 1;
    // Checked before the pair code is parsed, so another format is reported as such and not as a
    // bad pair code.
    if (!version_one)
        throw std::invalid_argument("Saved contact has an unsupported format.");
    PairInvite invite;
    invite.pair_code = parse_pair_code(member_text_or_empty(payload, "pair"));
    invite.relay_url = trim_text(member_text_or_empty(contact, "relay_url"));
    invite.relay_token = trim_text(member_text_or_empty(payload, "relay_token"));
    invite.api_url = trim_text(member_text_or_empty(contact, "api_url"));
    invite.contact_token = trim_text(member_text_or_empty(payload, "contact_token"));
    // The expiry times, like the addresses, come from the open record and not from the protected
    // payload.
    if (contact.is_object()) {
        invite.expires_at = _optional_int(member_or_null(contact, "expires_at"));
        invite.contact_expires_at = _optional_int(member_or_null(contact, "contact_expires_at"));
    }
    return invite;
}

json upsert_contact(const json& contacts, const json& contact) {
    const std::string id = trim_text(contact_id(contact));
    if (id.empty())
        return contacts;
    // The new contact goes in first because the sort is stable, which puts it ahead of records
    // with equal times. It must carry a secret: the old record of its id is left out below, and
    // normalise_book drops a record without one.
    json merged = json::array({contact});
    for (const auto& record : elements(contacts)) {
        if (contact_id(record) != id)
            merged.push_back(record);
    }
    return normalise_book(merged);
}

json remove_contact(const json& contacts, std::string_view id) {
    const std::string wanted = trim_text(id);
    json kept = json::array();
    for (const auto& record : elements(contacts)) {
        if (contact_id(record) != wanted)
            kept.push_back(record);
    }
    return kept;
}

std::optional<json> find_contact(const json& contacts, std::string_view id) {
    const std::string wanted = trim_text(id);
    for (const auto& record : elements(contacts)) {
        if (contact_id(record) == wanted)
            return record;
    }
    return std::nullopt;
}

json rename_contact(const json& contacts, std::string_view id, std::string_view name) {
    const std::string new_name = trim_text(name);
    if (new_name.empty())
        return contacts;
    const std::int64_t now = unix_now();
    json renamed = json::array();
    for (const auto& record : elements(contacts)) {
        json copy = record;
        // The id is compared as given, without the trimming that find_contact and remove_contact
        // do.
        if (contact_id(record) == id && copy.is_object()) {
            copy["name"] = new_name;
            copy["updated_at"] = now;
        }
        renamed.push_back(std::move(copy));
    }
    // The new updated_at can move the contact, but only among those with the same last connection
    // time.
    return normalise_book(renamed);
}

}  // namespace maelstrand
