// The client's configuration file: one JSON object per user in "config.json" of the
// "MaelstrandTransfer" folder, holding the settings of the window and the saved contacts.
//
// The file is read once at start-up and rewritten whole at every save, through a temporary file
// and a rename, so it is never left half written. Loading never fails: whatever cannot be read
// gives the empty configuration, and every setting then takes its default.
//
// Threading: the functions keep no state and may be called from any thread; an owner reads and
// writes the file from one thread of its own, so two saves never race.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_util.h"

namespace maelstrand {

// The client's folder inside the per-user configuration and data folders.
inline constexpr std::string_view APP_FOLDER_NAME = "MaelstrandTransfer";
inline constexpr std::string_view CONFIG_FILE_NAME = "config.json";

// Service addresses used when the configuration names none; fixed when the client is built.
std::string default_relay_url();
std::string default_api_url();
// "Maelstrand" in the "Downloads" folder of the user's home folder.
std::string default_save_dir();

// APPDATA when set; otherwise XDG_CONFIG_HOME, else ".config" in the home folder; then the
// client's folder and file. Computed afresh on every call, so a changed environment is seen.
std::filesystem::path _config_path();

// The configuration object. A missing or unreadable file, bytes that are not UTF-8, text that is
// not JSON (a leading byte-order mark included), text nesting deeper than MAX_JSON_DEPTH and a
// top level that is not an object all give the empty object. The file is never changed here.
json _load_config();

// The configuration object that the file's whole content `bytes` holds, by the rules of
// _load_config: bytes that are not UTF-8, text that is not JSON (a leading byte-order mark
// included), text nesting deeper than MAX_JSON_DEPTH and a top level that is not an object give
// the empty object.
json parse_config_text(std::string_view bytes);

// Creates the folder and its missing parents, then replaces the file with `config` written with
// two-space indentation, keys sorted at every level, pure ASCII (\u escapes) and no line break
// after the closing brace. Failures are thrown (std::system_error, std::filesystem error).
void _save_config(const json& config);

// A stored flag: absent or null gives `fallback`; a boolean itself; a number is true unless
// zero; anything else is false exactly when its text, trimmed and lower-cased, is "", "0", "no",
// "off" or "false".
bool _config_bool(const json& value, bool fallback);

// A stored text setting: a value that is missing or false in JSON terms (null, "", 0, false, [],
// {}) gives `fallback`; any other value is used as text, untrimmed.
std::string config_text(const json& config, std::string_view key, std::string_view fallback);

// What a save takes from the window.
struct ConfigFields {
    std::string relay_url{};
    std::string api_url{};
    std::string display_name{};
    json contacts = json::array();  // the contact book, already normalised and sorted
    std::string save_dir{};
    bool auto_download = true;
};

// The configuration object of a save: exactly the six keys, the texts trimmed, and a blank relay
// address, account-service address or download folder replaced by its default. Keys the previous
// file held beyond these are therefore gone after the next save.
json make_config(const ConfigFields& fields);

}  // namespace maelstrand
