#include "cli/offers.h"

#include "core/text_util.h"

namespace maelstrand::cli {
namespace {

bool is_yes(const std::string& answer) {
    std::string word = ascii_lower(trim_text(answer));
    return word == "y" || word == "yes";
}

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
    return _format_bytes(_safe_int(offer.is_object() ? offer.value("size", json(0)) : json(0)));
}

OfferHandler::OfferHandler(SessionRun& run, Mode mode, std::filesystem::path download_dir)
    : run_(run), mode_(mode), download_dir_(std::move(download_dir)) {}

void OfferHandler::on_offer(const json& offer) {
    std::string id = json_text(offer, "file_id");
    std::string filename = offer_filename(offer);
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
    if (questions_.size() == 1)
        ask_next();
}

void OfferHandler::ask_next() {
    while (!questions_.empty() && input_closed_) {
        run_.console().line("No input left to answer with; declining " +
                            offer_filename(questions_.front()) + ".");
        decline(questions_.front());
        questions_.pop_front();
    }
    if (questions_.empty())
        return;
    const json& offer = questions_.front();
    run_.console().prompt("Download " + offer_filename(offer) + " (" + offer_size_text(offer) +
                          ")? [y/n]");
}

bool OfferHandler::on_input(const std::string& line) {
    if (questions_.empty())
        return false;
    json offer = std::move(questions_.front());
    questions_.pop_front();
    if (is_yes(line)) {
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
        running_.insert(id);
        TransferTable::Change queued;
        queued.status = "Queued";
        queued.rate_bps = 0;
        queued.eta_seconds = 0;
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
    if (!is_download_end(type, payload))
        return;
    std::string id = json_text(payload, "id");
    running_.erase(id);
    ++ended_;
    if (type == "received") {
        ++received_;
        failed_.erase(id);
    } else if (type == "cancelled") {
        failed_.insert(id);
    } else if (type == "error") {
        failed_.insert(id);
        if (json_truthy(payload.value("resumable", json(false))))
            run_.console().line(
                "The partial file was kept; it resumes when the same offer comes "
                "again.");
    }
}

}  // namespace maelstrand::cli
