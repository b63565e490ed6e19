/*
 * Picks the one source an invite is taken from and returns its trimmed text, or fails with
 * CliFailure. take_invite() tries the sources in a fixed order, and a source that was named but
 * turns out empty is an error, not a reason to try the next. with_invite() applies this to a
 * command's options.
 */
#include "cli/invite_source.h"

#include <unistd.h>

#include <cerrno>

#include "cli/commands.h"
#include "cli/key_source.h"
#include "cli/outcome.h"
#include "core/text_util.h"

namespace maelstrand::cli {
namespace {

// An invite is a few hundred characters; a longer line is not one.
constexpr std::size_t MAX_INVITE_LINE = 64 * 1024;
constexpr const char* STANDARD_INPUT = "-";
constexpr const char* NO_INVITE =
    "No invite given. Paste it when asked (on a terminal), or give it with --invite-file FILE "
    "(- for standard input) or MAELSTRAND_INVITE.";

// One line of standard input, read a byte at a time: what follows the line stays unread for
// the command (chat reads its messages from there).
std::string read_standard_input_line() {
    std::string line;
    char c = 0;
    for (;;) {
        // An unbuffered read of one byte; std::cin could take more than the line into its buffer,
        // out of reach of later direct reads.
        ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || c == '\n')
            break;
        line += c;
        // Checked after the append: 65536 bytes pass and the next one fails, which bounds memory
        // when the input has no newline.
        if (line.size() > MAX_INVITE_LINE)
            throw CliFailure(EXIT_BAD_INVITE, "The invite on standard input is far too long.");
    }
    return trim_text(line);
}

}  // namespace

bool looks_like_invite(std::string_view word) {
    return starts_with_ignoring_case(word, "QMD1-") || starts_with_ignoring_case(word, "MD1-");
}

std::string take_invite(const std::string& argument, const std::string& invite_file,
                        Console& console) {
    if (!argument.empty() && !invite_file.empty())
        throw CliFailure(EXIT_USAGE,
                         "Give the invite either as an argument or with --invite-file, not both.");
    std::string invite;
    if (invite_file == STANDARD_INPUT) {
        invite = read_standard_input_line();
    } else if (!invite_file.empty()) {
        invite = read_key(invite_file, INVITE_VARIABLE, "invite file");
        if (invite.empty())
            throw CliFailure(EXIT_USAGE, "The invite file " + invite_file + " is empty.");
    } else if (!argument.empty()) {
        console.warning(INVITE_ARGUMENT_WARNING);
        invite = trim_text(argument);
    } else {
        invite = read_key("", INVITE_VARIABLE);
        // The prompt needs a terminal. Piped input is left unread, so it stays available to the
        // command and the call fails below.
        if (invite.empty() && ::isatty(STDIN_FILENO)) {
            console.prompt("Paste the invite or pair code, then press Enter:");
            invite = read_standard_input_line();
        }
    }
    if (invite.empty())
        throw CliFailure(EXIT_USAGE, NO_INVITE);
    return invite;
}

CommonOptions with_invite(CommonOptions options) {
    Console console(options.json);
    // The result can hold both `invite` and `invite_file`, a pair take_invite() refuses, so
    // options must pass through here once.
    options.invite = take_invite(options.invite, options.invite_file, console);
    return options;
}

}  // namespace maelstrand::cli
