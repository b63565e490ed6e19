/*
 * Turns one typed line into a ChatInput and keeps no state between lines. The line is trimmed, its
 * opening slashes decide between a message and a command, and the word before the first blank
 * picks the command. What follows /send reaches split_words only if it holds a quote or a
 * backslash. An open quote makes split_words throw, which parse_chat_input turns into the
 * malformed kind; a direct caller has to catch it.
 */
#include "cli/chat_input.h"

#include <stdexcept>

#include "core/text_util.h"

namespace maelstrand::cli {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty(), so that an empty pair of quotes still counts as a word: a "" b
    // gives three words, the middle one empty.
    bool in_word = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (is_blank(c)) {
            if (in_word)
                words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is emptied before the next word
            // starts.
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        // A backslash that ends the text has nothing to escape and falls through to the last
        // branch, which keeps it.
        if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
        } else if (c == '\'') {
            auto end = text.find('\'', i + 1);
            if (end == std::string_view::npos)
                throw std::invalid_argument("A quote is not closed.");
            word += text.substr(i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= text.size())
                    throw std::invalid_argument("A quote is not closed.");
                if (text[i] == '"')
                    break;
                // Before any other character the backslash stays: "a\b" keeps all three
                // characters, while "a\"b" gives a"b.
                if (text[i] == '\\' && i + 1 < text.size() &&
                    (text[i + 1] == '"' || text[i + 1] == '\\')) {
                    ++i;
                }
                word += text[i];
            }
        } else {
            word += c;
        }
    }
    if (in_word)
        words.push_back(std::move(word));
    return words;
}

ChatInput parse_chat_input(std::string_view line) {
    ChatInput input;
    std::string text = trim_text(line);
    if (text.empty())
        return input;
    // Tested before the single slash, which would match too: "//help" becomes the message "/help".
    if (text.starts_with("//")) {
        input.kind = ChatInput::Kind::message;
        input.text = text.substr(1);
        return input;
    }
    if (!text.starts_with("/")) {
        input.kind = ChatInput::Kind::message;
        input.text = text;
        return input;
    }
    auto blank = text.find_first_of(" \t");
    std::string command = text.substr(0, blank);
    // substr() throws for a start of npos, so a command without a blank gets an empty rest here.
    std::string rest = blank == std::string::npos ? "" : trim_text(text.substr(blank));
    if (command == "/help") {
        input.kind = ChatInput::Kind::help;
    } else if (command == "/quit") {
        input.kind = ChatInput::Kind::quit;
    } else if (command == "/send") {
        input.kind = ChatInput::Kind::send;
        // Without quotes or backslashes the rest is one path, blanks and all, as before quoting
        // was understood.
        if (rest.find_first_of("\"'\\") == std::string::npos) {
            if (!rest.empty())
                input.paths.push_back(rest);
            return input;
        }
        try {
            input.paths = split_words(rest);
        } catch (const std::invalid_argument& error) {
            // Replaces the kind set above; paths is still empty, as split_words threw before the
            // assignment.
            input.kind = ChatInput::Kind::malformed;
            input.text = error.what();
        }
    } else {
        input.kind = ChatInput::Kind::unknown;
        input.text = command;
    }
    return input;
}

}  // namespace maelstrand::cli
