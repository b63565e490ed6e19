// The contact book: saved pairings that the user can reconnect to without a new invite.
//
// A contact record is a JSON object with the fields id, name, session_id, relay_url, api_url,
// created_at, updated_at, last_connected_at (0: never), expires_at, contact_expires_at (Unix
// seconds or null) and secret. The secret parts of the invite (pair code, relay token, contact
// token) live only in `secret`, protected by the secret store. The book is a JSON array of
// records, newest connection first, and is kept in the configuration under CONFIG_KEY.
//
// Every operation is a pure function: it returns a new book and never touches the file; the
// caller keeps the result and saves the configuration. Threading: no state, any thread (an
// owner calls them from one thread of its own).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/invite.h"
#include "core/json_util.h"

namespace maelstrand {

inline constexpr std::string_view CONFIG_KEY = "contacts";

// The normalised, sorted book of the configuration object. Elements that are not objects or lack
// an id, a session id or a secret are skipped; a value that is not an array gives an empty book.
json load_contacts(const json& config);

// The record for `invite`. With an `existing` record (an object; anything else counts as none)
// its id and created_at are kept and its name is the fallback for a blank `name`.
// `connected_at` defaults to now. Fails only when protecting the secret fails.
json contact_from_invite(const PairInvite& invite, std::string_view name,
                         const json& existing = nullptr,
                         std::optional<std::int64_t> connected_at = std::nullopt);

// The invite stored in `contact`. Fails with std::invalid_argument: "Saved contact could not be
// decrypted.", "Saved contact has an unsupported format." or the pair-code parser's own texts.
PairInvite invite_from_contact(const json& contact);

// The book with `contact` in place of any record of the same id (or added), normalised and
// sorted; ahead of every record it ties with. A record without an id leaves the book unchanged.
json upsert_contact(const json& contacts, const json& contact);

// The book without the records of `id` (trimmed), in the same order.
json remove_contact(const json& contacts, std::string_view id);

// The first record of `id` (trimmed), or nullopt.
std::optional<json> find_contact(const json& contacts, std::string_view id);

// The book with the records of `id` renamed (and their updated_at set to now), normalised and
// sorted. A blank name changes nothing.
json rename_contact(const json& contacts, std::string_view id, std::string_view name);

}  // namespace maelstrand
