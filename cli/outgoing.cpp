/*
 * Turns one path from the user into something the session can send, with the lines that describe
 * it. The path is judged by what it resolves to; a folder is then packed and anything else goes as
 * it is. unsendable_reason() only returns text, so a caller can check many paths before the first
 * folder is packed, while prepare_outgoing() turns the same text into a CliFailure.
 */
#include "cli/outgoing.h"

#include "cli/display_text.h"
#include "cli/outcome.h"

namespace maelstrand::cli {
namespace fs = std::filesystem;

std::string unsendable_reason(const std::string& path) {
    std::error_code ec;
    // This follows links: a link to a file or folder passes, and one whose target is gone is
    // reported as not found.
    fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status))
        return "Could not find that file: " + path;
    if (fs::is_directory(status) || fs::is_regular_file(status))
        return "";
    return path +
           " is not a regular file (standard input, a FIFO or a device): save what it holds to a "
           "file and send that.";
}

Outgoing prepare_outgoing(const std::string& path) {
    std::string reason = unsendable_reason(path);
    if (!reason.empty())
        throw CliFailure(EXIT_USAGE, reason);
    Outgoing outgoing;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        try {
            outgoing.packed = pack_folder(path);
        } catch (const std::exception& error) {
            throw CliFailure(EXIT_USAGE, "Could not pack the folder " + path + ": " + error.what());
        }
        outgoing.path = outgoing.packed->archive;
        outgoing.lines = outgoing.packed->left_out;
        auto size = static_cast<std::int64_t>(fs::file_size(outgoing.path, ec));
        std::int64_t files = outgoing.packed->files;
        outgoing.lines.push_back(
            "Sending the folder " + folder_name_for(outgoing.path.filename().string()) + " (" +
            std::to_string(files) + (files == 1 ? " file, " : " files, ") + format_size(size) +
            " as " + outgoing.path.filename().string() + ")");
        return outgoing;
    }
    outgoing.path = path;
    fs::path shown = fs::path(path).filename();
    // symlink_status() looks at the link itself, where status() would look through it. Only the
    // name shown changes here; outgoing.path stays the path the user gave. A link whose target has
    // the same file name gets no extra line.
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        fs::path target = fs::canonical(path, ec);
        if (!ec && target.filename() != shown) {
            outgoing.lines.push_back(path + " is a link to " + target.string() + "; it goes as " +
                                     target.filename().string() + ".");
            shown = target.filename();
        }
    }
    auto size = static_cast<std::int64_t>(fs::file_size(path, ec));
    // On an error file_size() returns the largest value, which the cast makes -1, so 0 is shown
    // instead.
    outgoing.lines.push_back("Sending " + shown.string() + " (" + format_size(ec ? 0 : size) + ")");
    return outgoing;
}

}  // namespace maelstrand::cli
