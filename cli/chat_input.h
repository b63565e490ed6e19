// What a line typed into `maelstrand chat` means: a message, or one of the slash commands.
// A line that starts with "/" is never sent by mistake: an unknown command is refused on this
// side, and "//" at the start sends the line with one "/" less.
//
// Threading: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace maelstrand::cli {

inline constexpr const char* CHAT_HELP =
    "Commands:\n"
    "  /send PATH      send a file or folder; quote a path with blanks or several paths:\n"
    "                  /send \"my notes.txt\" 'photos 2024'\n"
    "  /help           this list\n"
    "  /quit           leave (so does Ctrl-D)\n"
    "Any other line is sent as a message; start it with // to send a line that begins with /.";

struct ChatInput {
    enum class Kind { empty, message, send, help, quit, unknown, malformed };
    Kind kind = Kind::empty;
    std::string text;                // message: its text; unknown: the command; malformed: why
    std::vector<std::string> paths;  // send
};

ChatInput parse_chat_input(std::string_view line);

// The words of `text` as a shell splits them: blanks separate; double quotes (inside which a
// backslash escapes a double quote or a backslash), single quotes and a backslash before any
// character keep blanks in a word. Fails with std::invalid_argument for a quote left open.
std::vector<std::string> split_words(std::string_view text);

}  // namespace maelstrand::cli
