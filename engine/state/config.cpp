/*
 * Finds, reads, interprets and writes the JSON configuration file. Loading passes the file's bytes
 * through parse_config_text(), which turns unusable content into an empty object, so callers get
 * an object either way and supply defaults per key. In the other direction make_config() fills in
 * the defaults and _save_config() formats and writes the result.
 */
#include "state/config.h"

#include <array>
#include <fstream>
#include <iterator>

#include "core/platform.h"
#include "core/text_util.h"
#include "state/local_files.h"

#ifndef MAELSTRAND_DEFAULT_RELAY_URL
// Used only when the build defines no address of its own.
#define MAELSTRAND_DEFAULT_RELAY_URL "http://127.0.0.1:8740"
#endif
#ifndef MAELSTRAND_DEFAULT_ACCOUNT_URL
#define MAELSTRAND_DEFAULT_ACCOUNT_URL "http://127.0.0.1:8741"
#endif

namespace maelstrand {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr std::string_view LINE_BREAK = "\r\n";
#else
constexpr std::string_view LINE_BREAK = "\n";
#endif

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

std::optional<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file sets eof, not bad, so an empty file gives an empty string while
    // a read error gives nullopt.
    if (in.bad())
        return std::nullopt;
    return bytes;
}

// Two-space indentation, sorted keys (the object type keeps them sorted), ASCII only. Raw line
// breaks occur only between members, since those inside texts are escaped, so they can be
// replaced by the platform's own.
std::string format_config(const json& config) {
    std::string text = config.dump(2, ' ', true);
    if (LINE_BREAK == "\n")
        return text;
    std::string out;
    // Leaves room for one added byte per 16: a text of 1600 bytes reserves 1700, enough for 100
    // line breaks. With more, the string simply grows.
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') {
            out += LINE_BREAK;
        } else {
            out += c;
        }
    }
    return out;
}

// A value of nothing but whitespace counts as missing; any other comes back trimmed.
std::string text_or_default(std::string_view value, const std::string& fallback) {
    std::string trimmed = trim_text(value);
    return trimmed.empty() ? fallback : trimmed;
}

}  // namespace

std::string default_relay_url() {
    return MAELSTRAND_DEFAULT_RELAY_URL;
}
std::string default_api_url() {
    return MAELSTRAND_DEFAULT_ACCOUNT_URL;
}

std::string default_save_dir() {
    return path_to_utf8(platform::user_home_folder() / "Downloads" / "Maelstrand");
}

// APPDATA wins wherever it is set, on any platform; the XDG folder is looked up only without it.
fs::path _config_path() {
    fs::path root;
    if (auto appdata = platform::environment_path("APPDATA")) {
        root = *appdata;
    } else {
        root = xdg_base_folder("XDG_CONFIG_HOME", ".config");
    }
    return root / APP_FOLDER_NAME / CONFIG_FILE_NAME;
}

json _load_config() {
    try {
        auto bytes = read_whole_file(_config_path());
        return bytes ? parse_config_text(*bytes) : json::object();
    } catch (const std::exception&) {
        // No home folder to find the file in: the same as no file.
        return json::object();
    }
}

json parse_config_text(std::string_view bytes) {
    // These checks come before the parser builds anything. A text with a byte order mark is
    // refused as a whole, not read with the mark removed.
    if (bytes.starts_with(UTF8_BOM) || !is_valid_utf8(bytes) ||
        json_nests_deeper_than(bytes, MAX_JSON_DEPTH)) {
        return json::object();
    }
    // With exceptions off, a syntax error yields a discarded value. That is not an object, so it
    // ends as an empty object, just like a valid top-level array or number.
    json config = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    return config.is_object() ? config : json::object();
}

void _save_config(const json& config) {
    const fs::path path = _config_path();
    // Creates missing parent folders too, and does nothing when they exist. Errors here or in the
    // write reach the caller, unlike those in _load_config().
    fs::create_directories(path.parent_path());
    // The text is complete before the write begins, so a value that cannot be formatted throws
    // while the old file is still untouched.
    platform::write_file_atomically(path, format_config(config));
}

// Reads a switch leniently, since the value may have any JSON type. Only null and discarded values
// take the fallback; other values decide for themselves.
bool _config_bool(const json& value, bool fallback) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            return fallback;
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return json_truthy(value);
        case json::value_t::string: {
            static constexpr std::array<std::string_view, 5> FALSE_WORDS = {"", "0", "no", "off",
                                                                            "false"};
            // Trimming and lowering come first, so " Off " becomes "off" and is false. The match
            // is on the whole word: "0" is false, but "0.0" and "2" are true.
            std::string word = ascii_lower(trim_text(value.get_ref<const std::string&>()));
            for (auto false_word : FALSE_WORDS) {
                if (word == false_word)
                    return false;
            }
            return true;
        }
        default:
            // The text of an array or object is never one of the false words.
            return true;
    }
}

std::string config_text(const json& config, std::string_view key, std::string_view fallback) {
    return truthy_member_text(config, key).value_or(std::string(fallback));
}

// The relay, account and folder settings never end up blank, while display_name may be empty after
// trimming. Contacts of any type but array become an empty array. The nested braces form an object
// because each inner pair starts with a string.
json make_config(const ConfigFields& fields) {
    return json{{"relay_url", text_or_default(fields.relay_url, default_relay_url())},
                {"api_url", text_or_default(fields.api_url, default_api_url())},
                {"display_name", trim_text(fields.display_name)},
                {"contacts", fields.contacts.is_array() ? fields.contacts : json::array()},
                {"save_dir", text_or_default(fields.save_dir, default_save_dir())},
                {"auto_download", fields.auto_download}};
}

}  // namespace maelstrand
