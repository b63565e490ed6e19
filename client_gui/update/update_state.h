// What the update button shows and what an offered update asks of the download.
//
// UpdateState is the window's side of the update flow as plain data: the manifest of the last
// check that offered an update and the button's text, whether it can be clicked and its
// background. The window applies it to its button after every step; nothing here knows a
// widget, so the whole table of states is checked without one.
//
// Threading: UpdateState belongs to the GUI thread. plan_download() is pure.
#pragma once

#include <optional>
#include <string>

#include "core/json_util.h"

namespace maelstrand::update {

// The two backgrounds the button takes; the window maps them to its colours.
enum class ButtonBackground { panel_alt, green };

struct UpdateButton {
    std::string text;
    bool enabled = false;
    ButtonBackground background = ButtonBackground::panel_alt;
    bool operator==(const UpdateButton&) const = default;
};

class UpdateState {
  public:
    const std::optional<json>& update_info() const { return update_info_; }
    const UpdateButton& button() const { return button_; }

    // At start and while the one check of a run is under way.
    void checking();
    // "update_checked": an update is offered when the manifest's update_available is true.
    void checked(const json& manifest);
    // "update_check_failed": the reason is not shown anywhere.
    void check_failed();
    // The click was confirmed and the download starts; false (and nothing changes) when no
    // update is offered, which makes a stray click harmless.
    bool start_download();
    // "update_failed": the user may try again while an update is offered.
    void failed();
    // "update_downloaded": the hand-over runs; the button keeps whether it can be clicked.
    void handing_over();

  private:
    void show(std::string text, bool enabled, ButtonBackground background);

    std::optional<json> update_info_;
    UpdateButton button_{"Checking", false, ButtonBackground::panel_alt};
};

// The question asked before a download: "Install Maelstrand Transfer {version} now?".
std::string install_question(const json& manifest);

enum class DownloadKind { installer, client };
const char* kind_name(DownloadKind kind);

// What the download of an offered update fetches: an installer when the manifest names an
// installer address (installer_download_url when that member is true in JSON terms, else
// installer_url, then trimmed), else the client; and the hash published for that file (the
// empty text when there is none).
struct DownloadPlan {
    DownloadKind kind = DownloadKind::client;
    std::string installer_url;
    std::string expected_sha256;
};
DownloadPlan plan_download(const json& manifest);

}  // namespace maelstrand::update
