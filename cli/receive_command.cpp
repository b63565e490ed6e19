// `maelstrand receive INVITE`: pair, take the peer's offers into the download folder, and end
// after --count files, or when interrupted.
#include <filesystem>

#include "cli/commands.h"
#include "cli/offers.h"
#include "cli/outcome.h"

namespace maelstrand::cli {
namespace fs = std::filesystem;
namespace {

// Passes events and answers to the OfferHandler, which keeps the state of the offers, and turns
// its counts into the exit code.
class ReceiveCommand : public SessionCommand {
  public:
    ReceiveCommand(SessionRun& run, const ReceiveOptions& options, fs::path dir)
        : offers_(run, options.ask ? OfferHandler::Mode::ask : OfferHandler::Mode::accept,
                  std::move(dir), options.discard_partial),
          ask_(options.ask),
          count_(options.count) {}

    std::optional<int> on_event(const std::string& type, const json& payload) override {
        if (type == "file_offer") {
            offers_.on_offer(payload.value("offer", json::object()));
            return std::nullopt;
        }
        offers_.on_event(type, payload);
        // A count of 0 sets no limit. Failed downloads count as ended too: with a count of 2, one
        // received and one failed file end the run with EXIT_TRANSFER_FAILED.
        if (count_ > 0 && offers_.ended() >= count_)
            return offers_.has_failures() ? EXIT_TRANSFER_FAILED : EXIT_OK;
        return std::nullopt;
    }

    std::optional<int> on_input(const std::string& line) override {
        offers_.on_input(line);
        return std::nullopt;
    }

    std::optional<int> on_input_closed() override {
        offers_.on_input_closed();
        return std::nullopt;
    }

    int on_interrupt() override {
        // An interrupt is the usual end of a run without a count, so with nothing running the code
        // tells how the downloads so far went.
        if (offers_.has_running())
            return EXIT_INTERRUPTED;
        return offers_.has_failures() ? EXIT_TRANSFER_FAILED : EXIT_OK;
    }
    bool reads_input() const override { return ask_; }

  private:
    OfferHandler offers_;
    bool ask_;
    int count_;
};

}  // namespace

fs::path prepare_download_dir(const std::string& dir) {
    std::error_code ec;
    fs::path folder = fs::absolute(dir, ec);
    if (!ec)
        fs::create_directories(folder, ec);
    // is_directory() can say no without setting an error, so one is made here and the throw below
    // covers that case too.
    if (!ec && !fs::is_directory(folder, ec))
        ec = std::make_error_code(std::errc::not_a_directory);
    if (ec)
        throw CliFailure(EXIT_USAGE,
                         "Could not use the download folder " + dir + ": " + ec.message());
    return folder.lexically_normal();
}

int run_receive(const ReceiveOptions& options) {
    // The folder comes first, so an unusable one ends the command before an invite is resolved or
    // a session created.
    fs::path dir = prepare_download_dir(options.dir);
    SessionRun run(with_invite(options.common));
    // The command holds a reference to the run, so it is declared after it and destroyed before
    // it.
    ReceiveCommand command(run, options, dir);
    return run.execute(command);
}

}  // namespace maelstrand::cli
