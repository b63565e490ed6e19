// The command line of maelstrand: every command, option and help text in one definition, which
// main() parses and the build turns into the manual page, so the two never disagree.
//
// Threading: main thread (or the manual page generator).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/commands.h"

namespace maelstrand::cli {

inline constexpr const char* PROGRAM_NAME = "maelstrand";

class CommandLine {
  public:
    CommandLine();
    // Options are bound to the members: the object never moves.
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // Parses and runs the chosen command; returns the exit code.
    int run(int argc, char** argv);

    CLI::App app;
    CLI::App* code = nullptr;
    CLI::App* invite_command = nullptr;
    CLI::App* send_command = nullptr;
    CLI::App* receive_command = nullptr;
    CLI::App* chat_command = nullptr;

    InviteOptions invite;
    SendOptions send;
    ReceiveOptions receive;
    ChatOptions chat;

  private:
    int dispatch();
};

// The command names, in the order --help lists them.
std::vector<std::string> command_names(const CLI::App& app);
// The closest command name to a mistyped one (one edit, or two for a longer word; a swap of
// two neighbouring letters counts as one), if any.
std::optional<std::string> closest_command(std::string_view word,
                                           const std::vector<std::string>& commands);

}  // namespace maelstrand::cli
