// `maelstrand send PATH...`: pair, then offer every file and folder as a transfer of its own,
// and end once each of them has ended. `maelstrand send --text TEXT` posts one chat message
// instead and ends once it is posted.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "cli/commands.h"
#include "cli/invite_source.h"
#include "cli/outcome.h"
#include "cli/outgoing.h"
#include "core/text_util.h"

namespace maelstrand::cli {
namespace fs = std::filesystem;
namespace {

// A chat message travels as one relay message, whose size the relay bounds (64 KiB by default)
// after encryption and encoding.
constexpr std::size_t MAX_TEXT_BYTES = 32 * 1024;

bool is_send(const json& payload) {
    return json_text(payload, "direction") == "send";
}

// Waits for the peer's intro (or its absence past the wait), then does its one thing.
class SendBase : public SessionCommand {
  public:
    explicit SendBase(SessionRun& run) : run_(run) {}

    // The fallback for a peer that stays silent. A "peer" event reaches on_event(), and so
    // begin(), before the tick of the same round, so the message appears only when the wait has
    // run out.
    std::optional<int> on_tick() override {
        if (!started_ && run_.peer_introduced_or_overdue()) {
            run_.console().line("The peer has not introduced itself; sending anyway.");
            begin();
        }
        return std::nullopt;
    }

  protected:
    void begin() {
        if (started_)
            return;
        // Set before start(), so that neither a second "peer" event nor a start() that threw makes
        // the command send twice.
        started_ = true;
        start();
    }
    virtual void start() = 0;

    SessionRun& run_;
    bool started_ = false;
};

// Keeps the ids of its own sends in pending_ and ends the run when the last of them reaches a
// final phase. One failed file does not stop the others.
class SendCommand : public SendBase {
  public:
    SendCommand(SessionRun& run, std::vector<Outgoing> outgoing)
        : SendBase(run), outgoing_(std::move(outgoing)) {}

    std::optional<int> on_event(const std::string& type, const json& payload) override {
        if (type == "peer") {
            begin();
            return std::nullopt;
        }
        std::string id = json_text(payload, "id");
        // Events about downloads, about ids this command did not start and about progress are
        // passed over. Erasing the id below means that a repeated final event for it is ignored
        // here, so a failure counts once.
        if (!is_send(payload) || !pending_.count(id) || !is_final_phase(payload))
            return std::nullopt;
        pending_.erase(id);
        if (json_text(payload, "phase") != PHASE_DONE)
            ++failed_;
        if (!pending_.empty())
            return std::nullopt;
        // With three files of which one failed, the run still waits for the other two and then
        // ends with EXIT_TRANSFER_FAILED.
        return failed_ ? EXIT_TRANSFER_FAILED : EXIT_OK;
    }

    int on_interrupt() override {
        // The peer knows of a transfer only after start(), so an interrupt before that is a failed
        // send and not an interrupted transfer.
        return started_ && !pending_.empty() ? EXIT_INTERRUPTED : EXIT_TRANSFER_FAILED;
    }

  private:
    void start() override {
        for (const auto& item : outgoing_) {
            for (const auto& line : item.lines)
                run_.console().line(line);
            // Events reach on_event() only through the run's loop, after start() has returned, so
            // even a very short transfer finds its id in pending_ when its end is handled.
            pending_.insert(run_.session().send_file(item.path));
        }
    }

    // Holds the packed folders, so it must last as long as the sends. It does, because execute()
    // shuts the session down before it returns and the command is destroyed later.
    std::vector<Outgoing> outgoing_;
    std::set<std::string> pending_;
    std::size_t failed_ = 0;
};

// Posts one message and takes the session's answer to it as the result. Both answers count only
// after begin(), since nothing of ours was posted before.
class TextCommand : public SendBase {
  public:
    TextCommand(SessionRun& run, std::string text) : SendBase(run), text_(std::move(text)) {}

    std::optional<int> on_event(const std::string& type, const json& payload) override {
        if (type == "peer") {
            begin();
        } else if (type == "chat_sent" && started_) {
            run_.console().line("Sent the text.");
            return EXIT_OK;
        } else if (type == "error" && started_ &&
                   json_text(payload, "text").starts_with("Message send failed")) {
            return EXIT_TRANSFER_FAILED;
        }
        return std::nullopt;
    }

    // A posted text has already ended the run, so at an interrupt it is not known to be sent.
    int on_interrupt() override { return EXIT_TRANSFER_FAILED; }

  private:
    void start() override { run_.session().send_chat(text_); }

    std::string text_;
};

std::string read_standard_input_text() {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // A signal can interrupt the read without any input being lost, so it is tried again.
        // Below, the end of input and a read error both finish the text with what has come so far.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Stops input without an end from filling memory: the text grows to at most one buffer
        // above the limit, 32768 + 4096 bytes.
        if (text.size() > MAX_TEXT_BYTES)
            break;
    }
    return text;
}

std::string text_to_send(const std::string& given) {
    std::string text = given == "-" ? read_standard_input_text() : given;
    // A final line end belongs to the input, not to the message.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // The trimmed copy serves only this test; the message keeps its leading and inner blanks.
    if (trim_text(text).empty())
        throw CliFailure(EXIT_USAGE, "The text to send is empty.");
    // Measured after the line ends were removed, so 32768 bytes followed by a newline still pass.
    if (text.size() > MAX_TEXT_BYTES)
        throw CliFailure(EXIT_USAGE, "The text is too long to send as a message: at most " +
                                         std::to_string(MAX_TEXT_BYTES) + " bytes.");
    if (!is_valid_utf8(text))
        throw CliFailure(EXIT_USAGE, "The text is not valid UTF-8.");
    return text;
}

}  // namespace

int run_send(const SendOptions& options) {
    CommonOptions common = options.common;
    std::vector<std::string> paths = options.words;
    // Only the first word can be an invite, and it replaces the one in the options. Every later
    // word is a path.
    if (!paths.empty() && looks_like_invite(paths.front())) {
        common.invite = paths.front();
        paths.erase(paths.begin());
    }
    if (options.text) {
        if (!paths.empty())
            throw CliFailure(EXIT_USAGE, "--text sends a text: name no files or folders with it.");
        // Both would read the same stream, and the first reader would leave nothing for the
        // second.
        if (*options.text == "-" && common.invite_file == "-")
            throw CliFailure(EXIT_USAGE,
                             "The invite and the text cannot both come from standard input.");
        std::string text = text_to_send(*options.text);
        SessionRun run(with_invite(common));
        TextCommand command(run, std::move(text));
        return run.execute(command);
    }
    if (paths.empty())
        throw CliFailure(EXIT_USAGE,
                         "Nothing to send: name files or folders, or a text with --text.");
    // All paths are checked before a session exists, so a mistyped third path ends the command
    // before the first folder is packed.
    for (const auto& path : paths) {
        std::string reason = unsendable_reason(path);
        if (!reason.empty())
            throw CliFailure(EXIT_USAGE, reason);
    }
    // Creating the run reads the invite, so a bad one is reported before time goes into packing.
    // The session is not started until execute(), and the run's destructor shuts it down when
    // packing throws.
    SessionRun run(with_invite(common));
    std::vector<Outgoing> outgoing;
    for (const auto& path : paths)
        outgoing.push_back(prepare_outgoing(path));
    SendCommand command(run, std::move(outgoing));
    return run.execute(command);
}

}  // namespace maelstrand::cli
