// The client's commands. Each returns the process exit code (cli/outcome.h) or throws
// CliFailure, which main() reports.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/session_run.h"

namespace maelstrand::cli {

// `maelstrand code`: a fresh pair code in its display form.
int run_code();

struct InviteOptions {
    std::string api;               // empty: the built-in account service
    std::string relay;             // empty: the built-in relay
    std::string account_key_file;  // else MAELSTRAND_ACCOUNT_KEY
    bool json = false;
};
// `maelstrand invite`: relay access from the account service, printed as an invite.
int run_invite(const InviteOptions& options);

struct SendOptions {
    CommonOptions common;
    // The positional words: an optional invite first (see looks_like_invite), then the paths.
    std::vector<std::string> words;
    std::optional<std::string> text;  // --text: one chat message ("-": standard input)
};
int run_send(const SendOptions& options);

struct ReceiveOptions {
    CommonOptions common;
    std::string dir = ".";
    bool yes = false;  // the default; the flag is there for scripts that say so
    bool ask = false;
    int count = 0;                 // 0: until interrupted
    bool discard_partial = false;  // delete what a download that did not finish kept
};
int run_receive(const ReceiveOptions& options);

struct ChatOptions {
    CommonOptions common;
    std::string dir = ".";
    bool yes = false;
};
int run_chat(const ChatOptions& options);

// The options with the invite taken from its source (cli/invite_source.h).
CommonOptions with_invite(CommonOptions options);

// The download folder made absolute and created. Fails with CliFailure EXIT_USAGE.
std::filesystem::path prepare_download_dir(const std::string& dir);

}  // namespace maelstrand::cli
