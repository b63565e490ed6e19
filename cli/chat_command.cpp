// `maelstrand chat INVITE`: a conversation on the terminal. Typed lines are sent, "/send PATH"
// offers a file, "/quit" or the end of input ends it; the peer's offers are asked about unless
// --yes. Lines typed before the pairing wait and go out once it is done and the peer has
// introduced itself, so that a script can pipe its lines in without waiting for the pairing.
#include <deque>
#include <vector>

#include "cli/commands.h"
#include "cli/offers.h"
#include "cli/outcome.h"
#include "core/text_util.h"

namespace maelstrand::cli {
namespace {

constexpr std::string_view SEND_COMMAND = "/send";
constexpr std::string_view QUIT_COMMAND = "/quit";
constexpr const char* NOT_PAIRED = "Pair with someone before chatting or sending files.";

// "[9:05 PM] Alice: text", with the further lines of a multi-line message indented under the
// first, so that no message can pass for a line of its own.
std::vector<std::string> message_lines(const std::string& sender, const json& message) {
    std::string text = member_text_or_empty(message, "text");
    if (text.empty())
        return {};
    std::vector<std::string> lines;
    std::string prefix = "[" + clock_time() + "] " + sender + ": ";
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(prefix + text.substr(start, end - start));
        prefix = "    ";
    }
    lines.push_back(prefix + text.substr(start));
    return lines;
}

class ChatCommand : public SessionCommand {
  public:
    ChatCommand(SessionRun& run, const ChatOptions& options, std::filesystem::path dir)
        : run_(run),
          offers_(run, options.yes ? OfferHandler::Mode::accept : OfferHandler::Mode::ask,
                  std::move(dir)) {}

    std::optional<int> on_event(const std::string& type, const json& payload) override {
        if (show_chat(type, payload))
            return std::nullopt;
        if (type == "file_offer") {
            offers_.on_offer(payload.value("offer", json::object()));
        } else if (type == "peer") {
            return send_held_lines();
        } else {
            offers_.on_event(type, payload);
        }
        return std::nullopt;
    }

    std::optional<int> on_input(const std::string& line) override {
        if (offers_.on_input(line))
            return std::nullopt;
        std::string text = trim_text(line);
        if (text == QUIT_COMMAND)
            return EXIT_OK;
        if (text == SEND_COMMAND || text.starts_with(std::string(SEND_COMMAND) + " ")) {
            send_file(trim_text(text.substr(SEND_COMMAND.size())));
        } else if (!text.empty()) {
            say(text);
        }
        return std::nullopt;
    }

    std::optional<int> on_input_closed() override {
        offers_.on_input_closed();
        input_closed_ = true;
        if (held_.empty())
            return EXIT_OK;
        return std::nullopt;
    }

    std::optional<int> on_tick() override {
        if (!held_.empty() && run_.peer_introduced_or_overdue())
            return send_held_lines();
        return std::nullopt;
    }

    void show_late_event(const std::string& type, const json& payload) override {
        show_chat(type, payload);
    }

    int on_interrupt() override { return EXIT_OK; }
    bool reads_input() const override { return true; }
    bool timeout_covers_run() const override { return false; }

  private:
    // Whether the event was a chat line, received or sent, and is now shown.
    bool show_chat(const std::string& type, const json& payload) {
        if (type != "chat" && type != "chat_sent")
            return false;
        std::string sender = type == "chat" ? run_.peer_name() : "You";
        for (const auto& line : message_lines(sender, payload.value("message", json::object())))
            run_.console().line(line);
        return true;
    }

    // Lines wait until the peer has our intro, so that it can name them, and keep their order
    // behind those already waiting.
    void say(const std::string& text) {
        if (held_.empty() && run_.peer_introduced_or_overdue()) {
            run_.session().send_chat(text);
            return;
        }
        if (held_.empty() && !run_.paired())
            run_.console().line("Not paired yet; your messages go out once the peer is here.");
        held_.push_back(text);
    }

    std::optional<int> send_held_lines() {
        for (const auto& text : held_)
            run_.session().send_chat(text);
        held_.clear();
        if (input_closed_)
            return EXIT_OK;
        return std::nullopt;
    }

    void send_file(const std::string& path) {
        if (!run_.paired()) {
            run_.console().line(NOT_PAIRED);
            return;
        }
        if (path.empty()) {
            run_.console().line("Usage: /send PATH");
            return;
        }
        std::string reason = unsendable_reason(path);
        if (!reason.empty()) {
            run_.console().line("Error: " + reason);
            return;
        }
        run_.console().line(sending_line(path));
        run_.session().send_file(path);
    }

    SessionRun& run_;
    OfferHandler offers_;
    std::deque<std::string> held_;
    bool input_closed_ = false;
};

}  // namespace

int run_chat(const ChatOptions& options) {
    std::filesystem::path dir = prepare_download_dir(options.dir);
    SessionRun run(with_invite(options.common));
    ChatCommand command(run, options, dir);
    return run.execute(command);
}

}  // namespace maelstrand::cli
