/*
 * Builds the command tree with CLI11 and turns one invocation into an exit code. The CommandLine
 * constructor declares the commands and binds their options to the option structs it holds, so
 * parsing fills those structs directly. run() first checks the leading word against the command
 * names to offer a suggestion, then parses, then hands over to dispatch(). dispatch() looks at
 * which command was parsed, calls its run function with the matching struct, and turns exceptions
 * into a printed failure and an exit code.
 */
#include "cli/app.h"

#include <algorithm>
#include <charconv>
#include <iostream>

#include "cli/console.h"
#include "cli/invite_source.h"
#include "cli/outcome.h"
#include "core/version.h"

namespace maelstrand::cli {
namespace {

constexpr const char* FOOTER_NOTES =
    "INVITE is an invite (QMD1-...) or a bare pair code (MD1-...); a bare code uses --relay or "
    "the built-in relay. Both are secrets, so give them with --invite-file FILE (- for standard "
    "input) or MAELSTRAND_INVITE, or paste them when asked: an argument can be read by other "
    "users of this computer and earns a warning. The relay access key comes from "
    "--relay-key-file or MAELSTRAND_RELAY_KEY, the account credential from --account-key-file "
    "or MAELSTRAND_ACCOUNT_KEY.";

std::string footer() {
    return std::string(FOOTER_NOTES) + "\n" + EXIT_CODES_HELP + "\n";
}

// "--count: must be a whole number of at least 1, not 0"
CLI::Validator whole_number_at_least(long long minimum) {
    return CLI::Validator(
        [minimum](std::string& text) -> std::string {
            long long value = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            // The whole text has to be used up, so "3x" is refused, as are an empty string and a
            // number too large for long long.
            if (error == std::errc() && end == text.data() + text.size() && value >= minimum)
                return "";
            return "must be a whole number of at least " + std::to_string(minimum) + ", not " +
                   text;
        },
        "", "whole number");
}

// "--timeout: must be a number of seconds above 0, not -1"
CLI::Validator positive_seconds() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            try {
                std::size_t used = 0;
                double value = std::stod(text, &used);
                // Comparing used with the length refuses "10s", which stod would read as 10. NaN
                // fails the comparison with 0 and infinity fails the upper bound. Text that is no
                // number, or is out of range for a double, makes stod throw and ends at the same
                // message.
                if (used == text.size() && value > 0 && value < 1e9)
                    return "";
            } catch (const std::exception&) {
            }
            return "must be a number of seconds above 0, not " + text;
        },
        "", "seconds");
}

// Adds the options that send, receive and chat share. CLI11 keeps references to the fields of
// options and writes to them during parsing, so the struct must live as long as the command. The
// positional invite is not declared here because send takes it among its paths, while receive and
// chat have an argument of their own for it.
void add_common_options(CLI::App& command, CommonOptions& options) {
    command
        .add_option("--invite-file", options.invite_file,
                    "File holding the invite or pair code; - reads it from standard input")
        ->type_name("FILE");
    command.add_option("--relay", options.relay, "Relay address for a bare pair code")
        ->type_name("URL");
    command
        .add_option("--relay-key-file", options.relay_key_file,
                    "File holding the relay's access key")
        ->type_name("FILE");
    // ExistingFile rejects a missing file while parsing, before any command runs. Its description
    // is blanked so that the help shows just FILE.
    command
        .add_option("--ca-file", options.ca_file,
                    "PEM file of the CA certificates to trust for an https relay (instead of the "
                    "system's)")
        ->type_name("FILE")
        ->check(CLI::ExistingFile.description(""));
    command.add_option("--name", options.name, "Display name shown to the peer")->type_name("NAME");
    command.add_flag("--json", options.json,
                     "Print every event as one JSON line {\"type\":...,\"payload\":...}");
    command
        .add_option("--compat", options.compat,
                    "Announce fewer capabilities: legacy (no streaming), hash-first (no final "
                    "hash) or relay-only (no direct path)")
        ->type_name("MODE")
        ->check(CLI::IsMember({"legacy", "hash-first", "relay-only"}));
    command
        .add_option("--timeout", options.timeout,
                    "Give up after SECONDS (send, receive: the whole run; chat: the pairing)")
        ->type_name("SECONDS")
        ->check(positive_seconds());
}

// Usage errors exit with EXIT_USAGE; --help and --version exit with 0.
int parse_failure(CLI::App& app, const CLI::ParseError& error) {
    // exit() prints the help, the version or the error message and returns CLI11's own code. Only
    // success is kept as it is; the various CLI11 error codes all become EXIT_USAGE.
    int status = app.exit(error);
    return status == static_cast<int>(CLI::ExitCodes::Success) ? EXIT_OK : EXIT_USAGE;
}

// Edits between two words, a swap of neighbours counting as one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // Against an empty word the cost is the other word's length: delete or insert every letter.
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The three choices are to drop a letter of a, to insert a letter of b, or to keep or
            // replace the current one.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // The last two letters are the same pair in reverse order, so one edit covers both.
            // The checks on i and j keep the indexes from going below zero.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::vector<std::string> command_names(const CLI::App& app) {
    std::vector<std::string> names;
    // The filter that accepts everything is needed: without one, CLI11 returns only the
    // subcommands already parsed, which is none when run() asks before parsing.
    for (const auto* command : app.get_subcommands([](const CLI::App*) { return true; }))
        names.push_back(command->get_name());
    return names;
}

std::optional<std::string> closest_command(std::string_view word,
                                           const std::vector<std::string>& commands) {
    std::optional<std::string> best;
    // This is one more than the edits allowed, as the test below is strict: words of up to four
    // letters may differ by 1, longer ones by 2. So "chta" finds "chat", while "quit" is 3 edits
    // from "chat" and gets no suggestion.
    std::size_t best_distance = word.size() > 4 ? 3 : 2;
    for (const auto& command : commands) {
        std::size_t distance = edit_distance(word, command);
        // Each match lowers the limit, so the closest name wins and the first listed one wins a
        // tie.
        if (distance < best_distance) {
            best_distance = distance;
            best = command;
        }
    }
    return best;
}

CommandLine::CommandLine()
    : app("maelstrand: private chat and file transfer from the command line", PROGRAM_NAME) {
    app.footer(footer());
    // Exactly one command is required; dispatch() relies on this when it treats chat as the
    // remaining case.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string(PROGRAM_NAME) + " " + std::string(APP_VERSION),
                         "Print the version and exit");

    // The returned pointers are kept because dispatch() asks them which command was given. The app
    // owns the command objects.
    code = app.add_subcommand("code", "Print a fresh pair code");

    invite_command =
        app.add_subcommand("invite", "Ask the account service for relay access; print the invite");
    invite_command->add_option("--api", invite.api, "Account service address")->type_name("URL");
    invite_command->add_option("--relay", invite.relay, "Relay address when the service names none")
        ->type_name("URL");
    invite_command
        ->add_option("--account-key-file", invite.account_key_file,
                     "File holding the account credential (else MAELSTRAND_ACCOUNT_KEY)")
        ->type_name("FILE");
    invite_command->add_flag("--json", invite.json, "Print the invite as a JSON line");

    send_command = app.add_subcommand(
        "send", "Pair and send files and folders, or a text; exit 0 when all went");
    add_common_options(*send_command, send.common);
    // The words are stored as typed, with a leading invite still among them; run_send gets the
    // list as a whole.
    send_command
        ->add_option("PATH", send.words,
                     "Files and folders to send (after the invite, when it is given here)")
        ->type_name("");
    send_command
        ->add_option("--text", send.text,
                     "Send TEXT as one chat message instead of files; - reads it from standard "
                     "input")
        ->type_name("TEXT");

    receive_command = app.add_subcommand("receive", "Pair and receive the offered files");
    add_common_options(*receive_command, receive.common);
    // Stored in the common options although it is declared here, so receive and chat hand the
    // invite on in the same field.
    receive_command
        ->add_option("INVITE", receive.common.invite,
                     "Invite or bare pair code (better given otherwise, see below)")
        ->type_name("");
    receive_command
        ->add_option("--dir", receive.dir, "Download folder (default: the current folder)")
        ->type_name("DIR");
    auto* yes = receive_command->add_flag("--yes", receive.yes, "Accept every offer (the default)");
    auto* ask = receive_command->add_flag("--ask", receive.ask, "Ask about every offer");
    receive_command->add_flag(
        "--discard-partial", receive.discard_partial,
        "Delete the partial file of a download that fails or is canceled (kept by default, so "
        "that a new offer of the same file resumes it)");
    // Giving both flags is a parse error and so exits with EXIT_USAGE.
    yes->excludes(ask);
    // Zero and negative counts are refused during parsing, so a count given on the command line is
    // at least 1.
    receive_command
        ->add_option("--count", receive.count, "Exit 0 after N files or folders were received")
        ->type_name("N")
        ->check(whole_number_at_least(1));

    chat_command =
        app.add_subcommand("chat", "Pair and chat; /help lists the commands, /quit or Ctrl-D ends");
    add_common_options(*chat_command, chat.common);
    chat_command
        ->add_option("INVITE", chat.common.invite,
                     "Invite or bare pair code (better given otherwise, see below)")
        ->type_name("");
    chat_command->add_option("--dir", chat.dir, "Download folder (default: the current folder)")
        ->type_name("DIR");
    chat_command->add_flag("--yes", chat.yes, "Accept offers without asking");

    // Each command's own help ends with the same notes, so "send --help" also explains INVITE and
    // the exit codes.
    for (auto* command : {code, invite_command, send_command, receive_command, chat_command})
        command->footer(footer());
}

int CommandLine::run(int argc, char** argv) {
    // A mistyped command gets a suggestion rather than CLI11's "not expected".
    if (argc > 1 && argv[1][0] != '-') {
        std::vector<std::string> names = command_names(app);
        std::string word = argv[1];
        if (std::find(names.begin(), names.end(), word) == names.end()) {
            std::string text = "unknown command " + word;
            if (auto suggestion = closest_command(word, names))
                text += "; did you mean " + *suggestion + "?";
            std::string list;
            for (const auto& name : names)
                list += (list.empty() ? "" : ", ") + name;
            // The text repeats what the user typed, so it passes through terminal_safe before it
            // is printed; the command names are fixed strings and need no such step.
            std::cerr << terminal_safe(text) << "\nCommands: " << list << ". Run " << PROGRAM_NAME
                      << " --help for more." << std::endl;
            return EXIT_USAGE;
        }
    }
    try {
        // Help and version requests also arrive as a ParseError, which is why parse_failure() can
        // return EXIT_OK.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return parse_failure(app, error);
    }
    return dispatch();
}

// Runs the parsed command and maps its exceptions to exit codes. It must follow a successful
// parse, since it reads the options and the parsed state of each command.
int CommandLine::dispatch() {
    // Declared outside the try so that the handlers know the output form. Each branch sets it
    // before its run function can throw; code has no --json option and leaves it false.
    bool json = false;
    try {
        // A CLI::App converts to true once it was parsed on the command line.
        if (*code)
            return run_code();
        if (*invite_command) {
            json = invite.json;
            return run_invite(invite);
        }
        if (*send_command) {
            json = send.common.json;
            return run_send(send);
        }
        if (*receive_command) {
            json = receive.common.json;
            return run_receive(receive);
        }
        json = chat.common.json;
        return run_chat(chat);
    } catch (const CliFailure& failure) {
        // A CliFailure brings its own exit code, whereas other exceptions all end as
        // EXIT_TRANSFER_FAILED.
        Console(json).failure(failure.what());
        return failure.code();
    } catch (const std::exception& error) {
        Console(json).failure(error.what());
        return EXIT_TRANSFER_FAILED;
    }
}

}  // namespace maelstrand::cli
