/*
 * Decides what happens to files the peer offers and follows each accepted download to its end.
 * on_offer() accepts at once or queues a question; on_input() answers the question at the front,
 * and ask_next() shows the one after it. accept() records the offer in `running_` and starts the
 * download through the session. on_event() later removes it, counts the outcome, and unpacks the
 * file if it is a folder archive.
 */
#include "cli/offers.h"

#include "cli/display_text.h"
#include "cli/folder_archive.h"

#include "core/text_util.h"

namespace maelstrand::cli {
namespace fs = std::filesystem;
namespace {

constexpr const char* PARTIAL_KEPT =
    "The partial file was kept; it resumes when the same file is offered again "
    "(--discard-partial deletes it).";

enum class Answer { yes, no, unclear };

Answer read_answer(const std::string& line) {
    std::string word = ascii_lower(trim_text(line));
    if (word == "y" || word == "yes")
        return Answer::yes;
    if (word == "n" || word == "no")
        return Answer::no;
    return Answer::unclear;
}

// "received" needs no direction check, but cancellations and errors also occur for uploads, which
// must not count as ended downloads.
bool is_download_end(const std::string& type, const json& payload) {
    if (type == "received")
        return true;
    return (type == "cancelled" || type == "error") && json_text(payload, "direction") == "receive";
}

}  // namespace

std::string offer_filename(const json& offer) {
    std::string name = member_text_or_empty(offer, "filename");
    return name.empty() ? "file" : name;
}

std::string offer_size_text(const json& offer) {
    // The object check comes first because value() throws on other JSON types; a missing size
    // counts as 0.
    return format_size(_safe_int(offer.is_object() ? offer.value("size", json(0)) : json(0)));
}

OfferHandler::OfferHandler(SessionRun& run, Mode mode, std::filesystem::path download_dir,
                           bool discard_partial)
    : run_(run),
      mode_(mode),
      download_dir_(std::move(download_dir)),
      discard_partial_(discard_partial) {}

void OfferHandler::on_offer(const json& offer) {
    std::string id = json_text(offer, "file_id");
    std::string filename = offer_filename(offer);
    // Starting the same file_id again would overwrite its `running_` entry while the first
    // download is under way. An offer without an id cannot be matched and passes.
    if (!id.empty() && running_.count(id)) {
        run_.console().line("Ignored a repeated offer of " + filename +
                            ": it is already downloading.");
        return;
    }
    TransferTable::Change offered;
    offered.filename = filename;
    offered.direction = "Receive";
    offered.status = "Offered";
    offered.percent = 0;
    offered.size = _safe_int(offer.is_object() ? offer.value("size", json(0)) : json(0));
    run_.show_transfer(id, offered);
    run_.console().line(run_.peer_name() + ": Offered " + filename + " (" + offer_size_text(offer) +
                        ")");
    if (mode_ == Mode::accept) {
        accept(offer);
        return;
    }
    questions_.push_back(offer);
    // With more than one entry, a question is already on the console; this offer waits until
    // on_input() reaches it.
    if (questions_.size() == 1)
        ask_next();
}

void OfferHandler::ask_next() {
    // Once input has ended nobody can answer, so the whole queue is declined. This also covers
    // offers that arrive later, since on_offer() comes through here.
    while (!questions_.empty() && input_closed_) {
        run_.console().line("No input left to answer with; declining " +
                            offer_filename(questions_.front()) + ".");
        decline(questions_.front());
        questions_.pop_front();
    }
    if (questions_.empty())
        return;
    const json& offer = questions_.front();
    run_.console().ask("Download " + offer_filename(offer) + " (" + offer_size_text(offer) +
                       ")? [y/n]");
}

bool OfferHandler::on_input(const std::string& line) {
    // False tells the caller that the line answered no question and is free for another use.
    if (questions_.empty())
        return false;
    Answer answer = read_answer(line);
    if (answer == Answer::unclear) {
        run_.console().answer_given();
        run_.console().line("Please answer y or n.");
        // The offer was not removed, so the same question is shown again.
        ask_next();
        return true;
    }
    run_.console().answer_given();
    // Taken off the queue before it is acted on, so that ask_next() finds the following offer at
    // the front.
    json offer = std::move(questions_.front());
    questions_.pop_front();
    if (answer == Answer::yes) {
        accept(offer);
    } else {
        decline(offer);
    }
    ask_next();
    return true;
}

void OfferHandler::on_input_closed() {
    input_closed_ = true;
    ask_next();
}

void OfferHandler::accept(const json& offer) {
    std::string id = json_text(offer, "file_id");
    if (!id.empty()) {
        // Recorded before the download starts, so an event or a repeated offer that follows finds
        // the entry.
        running_[id] = offer;
        TransferTable::Change queued;
        queued.status = "Queued";
        run_.show_transfer(id, queued);
    }
    run_.session().download_offer(offer, download_dir_);
}

void OfferHandler::decline(const json& offer) {
    TransferTable::Change declined;
    declined.status = "Declined";
    run_.show_transfer(json_text(offer, "file_id"), declined);
    run_.session().decline_file(offer);
}

void OfferHandler::on_event(const std::string& type, const json& payload) {
    if (type == "log" && json_truthy(payload.value(PEER_REJOINED_MEMBER, json(false)))) {
        // Marks the downloads running at the moment the peer rejoins; a cancellation that follows
        // for one of them is then put down to the rejoin.
        for (const auto& [id, offer] : running_)
            stopped_by_rejoin_.insert(id);
        return;
    }
    if (!is_download_end(type, payload))
        return;
    std::string id = json_text(payload, "id");
    // Copied before the erase because discarding a partial file needs the whole offer. An unknown
    // id gives null, which the is_object() check below skips.
    json offer = running_.count(id) ? running_[id] : json();
    running_.erase(id);
    // The erase runs first, so any end clears the mark. A marked cancellation returns before
    // `ended_` and `failed_` change and before the discard step, so the partial file stays.
    if (stopped_by_rejoin_.erase(id) > 0 && type == "cancelled") {
        run_.console().line(PARTIAL_KEPT);
        return;
    }
    ++ended_;
    if (type != "received" && discard_partial_ && offer.is_object()) {
        run_.session().discard_partial(offer, download_dir_);
        failed_.insert(id);
        return;
    }
    if (type == "received") {
        // A transfer that arrived whole still counts as failed when its folder cannot be unpacked.
        if (!unpack_if_folder(payload)) {
            failed_.insert(id);
            return;
        }
        ++received_;
        // Clears a failure that an earlier attempt under the same id left behind.
        failed_.erase(id);
    } else {
        failed_.insert(id);
        if (type == "cancelled" || json_truthy(payload.value("resumable", json(false))))
            run_.console().line(PARTIAL_KEPT);
    }
}

bool OfferHandler::unpack_if_folder(const json& received) {
    const std::string filename = json_text(received, "filename");
    const fs::path archive = json_text(received, "path");
    // Both name and content must match; otherwise the file is kept as it is, and true means there
    // was nothing to do.
    if (!filename.ends_with(FOLDER_ARCHIVE_SUFFIX) || !is_folder_archive(archive))
        return true;
    const std::string name = folder_name_for(filename);
    const std::string id = json_text(received, "id");
    std::error_code ec;
    try {
        fs::path folder =
            unpack_folder(archive, download_dir_, name, _safe_int(received.value("size", json(0))));
        // Deleted after unpacking has succeeded. With `ec` a failed delete does not throw, which
        // would otherwise report the unpacked folder as an error.
        fs::remove(archive, ec);
        run_.console().json_line("folder_received",
                                 {{"id", id}, {"name", name}, {"path", folder.string()}});
        run_.console().line("Unpacked the folder " + name + " -> " + folder.string());
        return true;
    } catch (const FolderRefused& refused) {
        // A refused archive is deleted, whereas the handler below keeps it, as other errors may
        // have causes outside the archive.
        fs::remove(archive, ec);
        std::string text = "Refused the folder " + name + ": the archive holds " + refused.what() +
                           ". Nothing of it was kept.";
        run_.console().json_line("error", {{"id", id}, {"text", text}, {"phase", "failed"}});
        run_.console().line("Error: " + text);
    } catch (const std::exception& error) {
        std::string text = "Could not unpack the folder " + name + ": " + error.what() +
                           ". The archive was kept: " + archive.string();
        run_.console().json_line("error", {{"id", id}, {"text", text}, {"phase", "failed"}});
        run_.console().line("Error: " + text);
    }
    return false;
}

}  // namespace maelstrand::cli
