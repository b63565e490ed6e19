// Sending files, drops and the download folder.
#include "client_gui/files.h"

#include <QLineEdit>
#include <QMimeData>
#include <QUrl>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "client_gui/app.h"
#include "core/platform.h"
#include "core/text_util.h"
#include "state/local_files.h"

namespace maelstrand::gui {
namespace fs = std::filesystem;
namespace {

bool is_list_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The value of a hex digit in either case, or -1, by which resolve_escape and percent_decode see
// where the digits stop.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The size of the code point picks the form: below 0x80 one byte, below 0x800 two, below 0x10000
// three, else four. U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code_point) {
    // A lone surrogate cannot be written in UTF-8, so U+FFFD is written for it.
    if (code_point >= 0xD800 && code_point <= 0xDFFF) {
        code_point = 0xFFFD;
    }
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// Resolves the backslash sequence that starts at text[pos] (the backslash) and appends its
// value; returns the position after it. The toolkit's escapes: the C letters, \xHH, \uHHHH,
// up to three octal digits, and any other character standing for itself.
std::size_t resolve_escape(std::string_view text, std::size_t pos, std::string& out) {
    if (pos + 1 >= text.size()) {
        out += '\\';
        return pos + 1;
    }
    const char c = text[pos + 1];
    std::size_t next = pos + 2;
    static constexpr std::string_view letters = "abfnrtv";
    // Runs parallel to letters; a change to one needs the same change in the other.
    static constexpr std::string_view controls = "\a\b\f\n\r\t\v";
    if (const std::size_t letter = letters.find(c); letter != std::string_view::npos) {
        out += controls[letter];
        return next;
    }
    if (c == 'x' || c == 'u') {
        // Digits beyond the limit are ordinary text: \x414 gives A and then 4.
        const std::size_t max_digits = c == 'x' ? 2 : 4;
        std::uint32_t value = 0;
        std::size_t digits = 0;
        while (digits < max_digits && next < text.size() && hex_value(text[next]) >= 0) {
            value = value * 16 + static_cast<std::uint32_t>(hex_value(text[next]));
            ++next;
            ++digits;
        }
        if (digits == 0) {
            out += c;
        } else {
            append_utf8(out, value);
        }
        return next;
    }
    if (c >= '0' && c <= '7') {
        std::uint32_t value = 0;
        next = pos + 1;
        for (int digits = 0;
             digits < 3 && next < text.size() && text[next] >= '0' && text[next] <= '7';
             ++digits, ++next) {
            value = value * 8 + static_cast<std::uint32_t>(text[next] - '0');
        }
        // The mask holds the result to 0..255, and the value is then encoded as a code point: \351
        // is 233, which is U+00E9 and takes two bytes.
        append_utf8(out, value & 0xFF);
        return next;
    }
    out += c;
    return next;
}

// Where an item may end: white space or the end of the text.
bool ends_item(std::string_view text, std::size_t pos) {
    return pos >= text.size() || is_list_space(text[pos]);
}

// Takes off every leading and trailing character found in chars, paired or not. The result is a
// view into text, so the caller's string must outlive it.
std::string_view strip_chars(std::string_view text, std::string_view chars) {
    while (!text.empty() && chars.find(text.front()) != std::string_view::npos) {
        text.remove_prefix(1);
    }
    while (!text.empty() && chars.find(text.back()) != std::string_view::npos) {
        text.remove_suffix(1);
    }
    return text;
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be inside the text and valid; otherwise the percent sign is copied and
        // the loop goes on with the next character.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    // Checked only after all escapes are decoded, because the bytes of one character can come from
    // separate escapes.
    return utf8_replace_invalid(bytes);
}

// The length in bytes of the UTF-8 character that starts at text[pos] (1 for a stray byte).
std::size_t char_length(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = lead < 0x80    ? 1
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 1;
    return std::min(length, text.size() - pos);
}

// A "file:" URL as a path: a drive letter in the authority or after the first slash, "//" and
// the host for a share, the path alone for none or "localhost"; query and fragment dropped.
std::string file_url_to_path(std::string_view url) {
    // Relies on the caller's prefix test; substr would throw on a text shorter than five
    // characters.
    std::string_view rest = url.substr(5);  // after "file:"
    std::string_view authority;
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/?#");
        authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // Cut while still encoded: a name with an escaped # (%23) is kept whole, while a real # starts
    // the fragment.
    const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    std::string joined;
    if (authority.size() == 2 && authority[1] == ':') {
        joined = std::string(authority) + std::string(path);
    } else if (!authority.empty() && ascii_lower(authority) != "localhost") {
        joined = "//" + std::string(authority) + std::string(path);
    } else {
        joined = std::string(path);
    }
    std::string decoded = percent_decode(joined);
    // "/C:/a.txt" is the drive path C:/a.txt.
    if (decoded.size() >= 3 && decoded[0] == '/') {
        // Skips the character after the slash by its full length. In "/home/a" the byte at third
        // is o, not a colon, so the leading slash stays.
        const std::size_t third = 1 + char_length(decoded, 1);
        if (third < decoded.size() && decoded[third] == ':') {
            decoded.erase(0, 1);
        }
    }
    return decoded;
}

// The items of list-notation text; nullopt when the text is ill-formed (an unclosed brace or
// quote, or a closing one followed by something other than white space).
std::optional<std::vector<std::string>> split_drop_list(std::string_view data) {
    std::vector<std::string> items;
    std::size_t pos = 0;
    // Each pass skips blanks and then reads one item, whose first character decides between the
    // braced, quoted and bare forms. The loop ends by a return: the items at the end of the text,
    // or nullopt for an ill-formed one.
    while (true) {
        while (pos < data.size() && is_list_space(data[pos])) {
            ++pos;
        }
        if (pos >= data.size()) {
            return items;
        }
        std::string item;
        if (data[pos] == '{') {
            int depth = 1;
            const std::size_t start = ++pos;
            while (pos < data.size() && depth > 0) {
                if (data[pos] == '\\') {
                    // An escaped brace must not count towards the depth. A backslash as the last
                    // character moves pos past the end with depth still above zero, which is
                    // rejected below.
                    pos += 2;
                    continue;
                }
                if (data[pos] == '{') {
                    ++depth;
                } else if (data[pos] == '}') {
                    --depth;
                }
                ++pos;
            }
            if (depth > 0 || pos > data.size() || !ends_item(data, pos)) {
                return std::nullopt;
            }
            // Copied without resolving escapes, and inner braces stay: {a{b}c} gives a{b}c.
            item = std::string(data.substr(start, pos - 1 - start));
        } else if (data[pos] == '"') {
            ++pos;
            bool closed = false;
            while (pos < data.size()) {
                if (data[pos] == '\\') {
                    pos = resolve_escape(data, pos, item);
                } else if (data[pos] == '"') {
                    closed = true;
                    ++pos;
                    break;
                } else {
                    item += data[pos++];
                }
            }
            if (!closed || !ends_item(data, pos)) {
                return std::nullopt;
            }
        } else {
            while (!ends_item(data, pos)) {
                if (data[pos] == '\\') {
                    pos = resolve_escape(data, pos, item);
                } else {
                    item += data[pos++];
                }
            }
        }
        items.push_back(std::move(item));
    }
}

// Goes through u8string so that the bytes are read as UTF-8 on every platform; a path built from a
// plain string would use the native narrow encoding, which on Windows may be another one.
fs::path from_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

// ---- Choosing and dropping ----

void MaelstrandApp::_choose_file() {
    // Asked before the chooser opens, so the user does not pick files that could not be sent.
    if (!_ready_or_warn())
        return;
    // A cancelled chooser gives an empty list, and nothing is sent. Each file goes through
    // _send_file by itself, so one that fails does not hold up the rest.
    for (const QString& path : dialogs->open_files(root, QStringLiteral("Send files")))
        _send_file(path.toStdString());
}

void MaelstrandApp::_drop_files(const QMimeData& data) {
    if (!_ready_or_warn())
        return;
    // File managers hand over URLs; other programs may give only the list text.
    std::vector<std::string> paths;
    // URLs take precedence: when the drop has them, its text is not looked at, even if no URL
    // yields a path.
    if (data.hasUrls()) {
        for (const QUrl& url : data.urls()) {
            // The fully encoded form keeps a # or ? in a file name escaped, so file_url_to_path
            // does not take it for the start of a fragment or query.
            if (auto path = _drop_item_to_path(url.toString(QUrl::FullyEncoded).toStdString()))
                paths.push_back(std::move(*path));
        }
    } else if (data.hasText()) {
        paths = _extract_drop_paths(data.text().toStdString());
    }
    if (paths.empty()) {
        _append_system("That drop did not include a readable file path.", "error");
        return;
    }
    for (const auto& path : paths)
        _send_file(path);
}

// Checks the file, starts the transfer and creates its row; returns the transfer's id, or an empty
// string when there is no session or the path is no regular file. path is UTF-8.
std::string MaelstrandApp::_send_file(const std::string& path) {
    auto running = session();
    if (!running)
        return {};
    const fs::path file = from_utf8(path);
    std::error_code error;
    const auto status = fs::status(file, error);
    // Tested ahead of the general check, which would otherwise report an existing folder as a file
    // that could not be found.
    if (fs::is_directory(status)) {
        _append_system("Folder sending is not supported yet. Send a file or zip the folder first.",
                       "error");
        return {};
    }
    // The size is asked for only when the file is regular. The same error variable then covers a
    // failure of file_size, for instance when the file vanishes after the status call.
    const auto size = fs::is_regular_file(status) ? fs::file_size(file, error) : 0;
    if (!fs::is_regular_file(status) || error) {
        _append_system("Could not find that file: " + path, "error");
        return {};
    }
    const std::string name = path_to_utf8(file.filename());
    _append_file("You",
                 "Sending " + name + " (" + _format_bytes(static_cast<std::int64_t>(size)) + ")");
    // The row is keyed by the id that send_file returns, so the transfer has to start before the
    // row can be made.
    const std::string transfer_id = running->send_file(file);
    // The row is there from the first moment; the session's events take it from here.
    _upsert_transfer(transfer_id, {.filename = name,
                                   .direction = SEND_DIRECTION,
                                   .status = "Preparing",
                                   .percent = 0,
                                   .size = static_cast<std::int64_t>(size)});
    // Looked up again rather than assumed, so that a missing row is simply passed over. The
    // absolute path stays valid if the working directory changes later; if it cannot be formed,
    // source_path is set to an empty text.
    if (auto row = transfers.find(transfer_id); row != transfers.end())
        row->second.source_path = path_to_utf8(fs::absolute(file, error));
    return transfer_id;
}

// Tries the list notation first. Text that it rejects, such as {a.txt without the closing brace,
// is split into lines instead, and _drop_item_to_path then strips the stray brace, which leaves
// a.txt.
std::vector<std::string> MaelstrandApp::_extract_drop_paths(const std::string& data) {
    std::vector<std::string> items;
    if (auto listed = split_drop_list(data); listed && !listed->empty()) {
        items = std::move(*listed);
    } else {
        std::string text(data);
        // Lets one search for line feeds handle CR, LF and CR LF alike; the extra blank lines are
        // filtered out below.
        std::replace(text.begin(), text.end(), '\r', '\n');
        std::size_t start = 0;
        // The last line ends at text.size(), so start becomes one more than that and the loop
        // stops.
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(start, end - start);
            if (!trim_text(line).empty())
                items.push_back(std::move(line));
            start = end + 1;
        }
    }
    std::vector<std::string> paths;
    for (const auto& item : items) {
        if (auto path = _drop_item_to_path(item))
            paths.push_back(std::move(*path));
    }
    return paths;
}

// Peels an item from the outside in: blanks, braces, blanks again, then quotes. Items from
// split_drop_list have mostly lost these already, but fallback lines and URLs from _drop_files
// come here unprepared.
std::optional<std::string> MaelstrandApp::_drop_item_to_path(const std::string& raw_item) {
    const std::string trimmed = trim_text(raw_item);
    const std::string inner = trim_text(strip_chars(trimmed, "{}"));
    const std::string_view item = strip_chars(inner, "\"");
    if (item.empty())
        return std::nullopt;
    if (starts_with_ignoring_case(item, "file:")) {
        std::string path = file_url_to_path(item);
        if (path.empty())
            return std::nullopt;
        return path;
    }
    // Anything else is taken as a path as it stands, without percent decoding, so a plain name
    // such as a%20b.txt keeps its percent sign.
    return std::string(item);
}

// ---- The download folder and the desktop ----

void MaelstrandApp::_browse_save_dir() {
    const QString current = save_dir_entry->text();
    // Opens at the folder now in the entry, or at the user's home folder when the entry is empty.
    const QString start = current.isEmpty()
                              ? QString::fromStdString(path_to_utf8(platform::user_home_folder()))
                              : current;
    const QString folder =
        dialogs->choose_folder(root, QStringLiteral("Choose download folder"), start);
    if (folder.isEmpty())
        return;
    // The entry is filled before _remember_settings runs, because that call is not handed the
    // folder.
    save_dir_entry->setText(folder);
    _remember_settings();
}

void MaelstrandApp::_open_download_folder() {
    const fs::path folder = _download_folder();
    std::error_code error;
    // Succeeds without an error when the folder already exists, so this serves both the first use
    // and later ones.
    fs::create_directories(folder, error);
    if (error) {
        dialogs->error(root, QStringLiteral("Download folder"),
                       QString::fromStdString("Could not create " + path_to_utf8(folder) + ": " +
                                              error.message()));
        return;
    }
    _open_path(folder);
}

void MaelstrandApp::_open_path(const fs::path& path) {
    desktop->open_path(path);
}

// Hands the desktop the most resolved form of the path that can be had: canonical, else absolute,
// else as given.
void MaelstrandApp::_show_in_file_manager(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error)
        absolute = path;
    // Resolves links and dot segments in the part that exists and accepts a tail that does not, so
    // a file deleted meanwhile is no error by itself.
    fs::path resolved = fs::weakly_canonical(absolute, error);
    desktop->show_in_file_manager(error ? absolute : resolved);
}

}  // namespace maelstrand::gui
