// OfferHandler: the incoming file offers of one run. It accepts them at once or asks the user,
// one question at a time, answered by the next line of standard input; it starts each download
// into the download folder and never runs two downloads of one transfer id at once (both would
// write the same partial file). A download that failed or was cancelled keeps its partial file
// (unless told to discard it), so when the same file is offered again the download resumes it.
//
// Threading: main thread only (it is part of a SessionCommand).
#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "cli/session_run.h"

namespace maelstrand::cli {

class OfferHandler {
  public:
    enum class Mode { accept, ask };

    OfferHandler(SessionRun& run, Mode mode, std::filesystem::path download_dir,
                 bool discard_partial = false);

    void on_offer(const json& offer);
    // Notes the end of a download ("received", "cancelled" or a transfer "error" of direction
    // "receive"); other events are ignored.
    void on_event(const std::string& type, const json& payload);
    // Whether the line answered the open question.
    bool on_input(const std::string& line);
    // Without input nobody can answer: open and later questions are declined.
    void on_input_closed();

    // Files and folders received in whole.
    int received() const { return received_; }
    // Downloads that ended in any way (received, failed, canceled).
    int ended() const { return ended_; }
    bool has_running() const { return !running_.empty(); }
    // Downloads that failed or were canceled and were not received later in the run.
    bool has_failures() const { return !failed_.empty(); }

  private:
    void ask_next();
    void accept(const json& offer);
    void decline(const json& offer);
    // A received folder archive (cli/folder_archive.h) becomes its folder, and the archive goes;
    // false when the folder was refused or could not be unpacked (the download failed then).
    bool unpack_if_folder(const json& received);

    SessionRun& run_;
    Mode mode_;
    std::filesystem::path download_dir_;
    std::deque<json> questions_;  // front: the open question
    bool discard_partial_;
    std::map<std::string, json> running_;  // the offers of the downloads running
    std::set<std::string> failed_;
    // Downloads running when the peer re-joined from a new client: they end as cancelled, and
    // the restarted peer offers them again, so they are not the end the user waits for.
    std::set<std::string> stopped_by_rejoin_;
    int received_ = 0;
    int ended_ = 0;
    bool input_closed_ = false;
};

// The offer's file name as the user sees it ("file" when absent or empty) and its size text.
std::string offer_filename(const json& offer);
std::string offer_size_text(const json& offer);

}  // namespace maelstrand::cli
