// `maelstrand send INVITE FILE...`: pair, then offer every file as a transfer of its own, and
// end once each of them has ended.
#include <filesystem>
#include <set>

#include "cli/commands.h"
#include "cli/outcome.h"

namespace maelstrand::cli {
namespace fs = std::filesystem;
namespace {

bool is_send(const json& payload) {
    return json_text(payload, "direction") == "send";
}

class SendCommand : public SessionCommand {
  public:
    SendCommand(SessionRun& run, std::vector<std::string> files)
        : run_(run), files_(std::move(files)) {}

    std::optional<int> on_event(const std::string& type, const json& payload) override {
        if (type == "peer") {
            offer_files();
        } else if (type == "transfer" && is_send(payload) &&
                   json_text(payload, "phase") == "done") {
            sent_.insert(json_text(payload, "id"));
        } else if ((type == "error" || type == "cancelled") && is_send(payload)) {
            ++failed_;
        }
        if (sent_.size() + failed_ < files_.size())
            return std::nullopt;
        return failed_ ? EXIT_TRANSFER_FAILED : EXIT_OK;
    }

    std::optional<int> on_tick() override {
        if (!offered_ && run_.peer_introduced_or_overdue()) {
            run_.console().line("The peer has not introduced itself; sending anyway.");
            offer_files();
        }
        return std::nullopt;
    }

    int on_interrupt() override { return offered_ ? EXIT_INTERRUPTED : EXIT_TRANSFER_FAILED; }

  private:
    void offer_files() {
        if (offered_)
            return;
        offered_ = true;
        for (const auto& file : files_) {
            run_.console().line(sending_line(file));
            run_.session().send_file(file);
        }
    }

    SessionRun& run_;
    std::vector<std::string> files_;
    bool offered_ = false;
    std::set<std::string> sent_;
    std::size_t failed_ = 0;
};

}  // namespace

std::string unsendable_reason(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec))
        return "Folder sending is not supported yet. Send a file or zip the folder first.";
    if (!fs::is_regular_file(path, ec))
        return "Could not find that file: " + path;
    return "";
}

std::string sending_line(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    std::int64_t bytes = ec ? 0 : static_cast<std::int64_t>(size);
    return "Sending " + fs::path(path).filename().string() + " (" + _format_bytes(bytes) + ")";
}

int run_send(const SendOptions& options) {
    for (const auto& file : options.files) {
        std::string reason = unsendable_reason(file);
        if (!reason.empty())
            throw CliFailure(EXIT_USAGE, reason);
    }
    SessionRun run(options.common);
    SendCommand command(run, options.files);
    return run.execute(command);
}

}  // namespace maelstrand::cli
