// maelstrand: the command-line client of Maelstrand Transfer, on the same engine as the desktop
// client: pair codes, invites, chat and file transfer from a terminal or a script.
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#ifdef _WIN32
#include <windows.h>
// after windows.h, which defines the types it uses
#include <shellapi.h>
#endif

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/outcome.h"

using namespace maelstrand::cli;

namespace {

constexpr const char* FOOTER_NOTES =
    "INVITE is an invite (QMD1-...) or a bare pair code (MD1-...); a bare code uses --relay or "
    "the built-in relay. Secrets never go on the command line: the relay access key comes from "
    "--relay-key-file or MAELSTRAND_RELAY_KEY, the account credential from --account-key-file "
    "or MAELSTRAND_ACCOUNT_KEY.";

std::string footer() {
    return std::string(FOOTER_NOTES) + "\n" + EXIT_CODES_HELP;
}

void add_common_options(CLI::App& command, CommonOptions& options) {
    command.add_option("invite", options.invite, "Invite or bare pair code")->required();
    command.add_option("--relay", options.relay, "Relay address for a bare pair code");
    command.add_option("--relay-key-file", options.relay_key_file,
                       "File holding the relay's access key");
    command
        .add_option("--ca-file", options.ca_file,
                    "PEM file of the CA certificates to trust for an https relay (instead of the "
                    "system's)")
        ->check(CLI::ExistingFile);
    command.add_option("--name", options.name, "Display name shown to the peer");
    command.add_flag("--json", options.json,
                     "Print every event as one JSON line {\"type\":...,\"payload\":...}");
    command
        .add_option("--compat", options.compat,
                    "Announce fewer capabilities: legacy (no streaming) or hash-first (no final "
                    "hash)")
        ->check(CLI::IsMember({"legacy", "hash-first"}));
    command
        .add_option("--timeout", options.timeout,
                    "Give up after SECONDS (send, receive: the whole run; chat: the pairing)")
        ->check(CLI::NonNegativeNumber);
}

// Usage errors exit with EXIT_USAGE; --help exits with 0.
int parse_failure(CLI::App& app, const CLI::ParseError& error) {
    int status = app.exit(error);
    return status == static_cast<int>(CLI::ExitCodes::Success) ? EXIT_OK : EXIT_USAGE;
}

#ifdef _WIN32
// The command line as the system holds it (UTF-16), in UTF-8.
std::vector<std::string> utf8_arguments() {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    if (!wide)
        return out;
    for (int i = 0; i < count; ++i) {
        int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(std::max(size, 1)), '\0');
        if (size > 0)
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
        text.resize(text.size() - 1);  // the terminating NUL
        out.push_back(std::move(text));
    }
    LocalFree(wide);
    return out;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"maelstrand: private chat and file transfer from the command line"};
    app.footer(footer());
    app.require_subcommand(1);

    auto* code = app.add_subcommand("code", "Print a fresh pair code");

    InviteOptions invite;
    auto* invite_command =
        app.add_subcommand("invite", "Ask the account service for relay access; print the invite");
    invite_command->add_option("--api", invite.api, "Account service address");
    invite_command->add_option("--relay", invite.relay,
                               "Relay address when the service names none");
    invite_command->add_option("--account-key-file", invite.account_key_file,
                               "File holding the account credential");
    invite_command->add_flag("--json", invite.json, "Print the invite as a JSON line");

    SendOptions send;
    auto* send_command = app.add_subcommand("send", "Pair and send files; exit 0 when all went");
    add_common_options(*send_command, send.common);
    send_command->add_option("files", send.files, "Files to send")->required();

    ReceiveOptions receive;
    auto* receive_command = app.add_subcommand("receive", "Pair and receive the offered files");
    add_common_options(*receive_command, receive.common);
    receive_command->add_option("--dir", receive.dir,
                                "Download folder (default: the current folder)");
    bool accept_all = false;  // the default; the flag is there for scripts that say so
    auto* yes = receive_command->add_flag("--yes", accept_all, "Accept every offer (the default)");
    auto* ask = receive_command->add_flag("--ask", receive.ask, "Ask about every offer");
    yes->excludes(ask);
    receive_command->add_option("--count", receive.count, "Exit 0 after N files were received")
        ->check(CLI::PositiveNumber);

    ChatOptions chat;
    auto* chat_command =
        app.add_subcommand("chat", "Pair and chat; /send PATH sends a file, /quit or Ctrl-D ends");
    add_common_options(*chat_command, chat.common);
    chat_command->add_option("--dir", chat.dir, "Download folder (default: the current folder)");
    chat_command->add_flag("--yes", chat.yes, "Accept offers without asking");

    for (auto* command : {code, invite_command, send_command, receive_command, chat_command})
        command->footer(footer());

    const char* const* arguments = argv;
#ifdef _WIN32
    // The arguments in UTF-8, as every text of the engine is, not in the system's code page.
    const std::vector<std::string> wide_arguments = utf8_arguments();
    std::vector<const char*> pointers;
    for (const auto& argument : wide_arguments)
        pointers.push_back(argument.c_str());
    if (!pointers.empty()) {
        argc = static_cast<int>(pointers.size());
        pointers.push_back(nullptr);
        arguments = pointers.data();
    }
#endif
    try {
        app.parse(argc, arguments);
    } catch (const CLI::ParseError& error) {
        return parse_failure(app, error);
    }

    bool json = false;
    try {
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
        Console(json).failure(failure.what());
        return failure.code();
    } catch (const std::exception& error) {
        Console(json).failure(error.what());
        return EXIT_TRANSFER_FAILED;
    }
}
