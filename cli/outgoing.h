// What the user asked to send, made ready for the session: a regular file as it is, a folder
// packed into its archive (cli/folder_archive.h), with the lines that tell the user what goes
// (the size, a link's target, what a folder left out). Standard input, FIFOs and devices are
// refused: their content has no size to offer and could be read only once.
//
// Threading: main thread (packing a folder reads all of it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/folder_archive.h"

namespace maelstrand::cli {

struct Outgoing {
    std::filesystem::path path;          // what the session sends
    std::optional<PackedFolder> packed;  // a folder's archive, kept while it is sent
    std::vector<std::string> lines;      // for the user, in order
};

// The refusal for a path that cannot be sent; empty when it can.
std::string unsendable_reason(const std::string& path);
// Fails with CliFailure EXIT_USAGE naming the path and why.
Outgoing prepare_outgoing(const std::string& path);

}  // namespace maelstrand::cli
