// `maelstrand chat`: a conversation on the terminal. Typed lines are sent, "/send PATH" offers
// files and folders, "/help" lists the commands, "/quit" or the end of input ends it; the
// peer's offers are asked about unless --yes. Lines typed before the pairing wait and go out once
// it is done and the peer has introduced itself, so that a script can pipe its lines in without
// waiting for the pairing.
#include <deque>
#include <vector>

#include "cli/chat_input.h"
#include "cli/commands.h"
#include "cli/offers.h"
#include "cli/outcome.h"
#include "cli/outgoing.h"
#include "core/text_util.h"

namespace maelstrand::cli {
namespace {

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
        ChatInput input = parse_chat_input(line);
        switch (input.kind) {
            case ChatInput::Kind::empty:
                break;
            case ChatInput::Kind::message:
                say(input.text);
                break;
            case ChatInput::Kind::quit:
                return EXIT_OK;
            case ChatInput::Kind::help:
                for (const auto& help_line : lines_of(CHAT_HELP))
                    run_.console().line(help_line);
                break;
            case ChatInput::Kind::send:
                send_files(input.paths);
                break;
            case ChatInput::Kind::unknown:
                run_.console().line("Unknown command " + input.text +
                                    " (not sent); /help lists the commands. To send a line that "
                                    "begins with /, begin it with //.");
                break;
            case ChatInput::Kind::malformed:
                run_.console().line("Error: " + input.text + " Nothing was sent.");
                break;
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

    void send_files(const std::vector<std::string>& paths) {
        if (!run_.paired()) {
            run_.console().line(NOT_PAIRED);
            return;
        }
        if (paths.empty()) {
            run_.console().line("Usage: /send PATH (quote a path with blanks)");
            return;
        }
        for (const auto& path : paths) {
            try {
                Outgoing item = prepare_outgoing(path);
                for (const auto& note : item.lines)
                    run_.console().line(note);
                run_.session().send_file(item.path);
                sent_.push_back(std::move(item));
            } catch (const CliFailure& failure) {
                run_.console().line(std::string("Error: ") + failure.what());
            }
        }
    }

    static std::vector<std::string> lines_of(std::string_view text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos;
             start = end + 1) {
            lines.emplace_back(text.substr(start, end - start));
        }
        lines.emplace_back(text.substr(start));
        return lines;
    }

    SessionRun& run_;
    OfferHandler offers_;
    std::deque<std::string> held_;
    // What was offered, kept for the run: a folder's archive lives as long as its entry.
    std::vector<Outgoing> sent_;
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
