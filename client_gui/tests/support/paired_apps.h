// Test support for the desktop client: two windows paired over a real relay, and the transfers
// list as a test reads it. Used by the transfer tests, the benchmark and the screenshots.
//
// The pair skips the invite flow (tested on its own): each window gets a session made here with
// one fresh pair code and the options a test asks for (a relay-only peer, say), published as
// the connect worker publishes its session. Everything after that is the window's own work.
//
// Threading: GUI thread only. Waits run the event loop, so both windows go on working.
#pragma once

#include <QStringList>

#include <filesystem>
#include <memory>
#include <string>

#include "client_gui/tests/support/gui_fixture.h"

namespace maelstrand::gui::test {

// The id of the newest transfer of that file name, or the empty text.
std::string transfer_named(const MaelstrandApp& app, const std::string& filename);
// The row of `id`; a default row when there is none.
TransferRow transfer_row(const MaelstrandApp& app, const std::string& id);
inline std::string transfer_status(const MaelstrandApp& app, const std::string& id) {
    return transfer_row(app, id).status;
}
// The texts the list shows for `id` (empty when it has no row).
QStringList transfer_texts(const MaelstrandApp& app, const std::string& id);
// Selects the list row of `id`, as a click does.
void select_transfer(MaelstrandApp& app, const std::string& id);
// The status, the rows and the chat, for a failure message.
std::string describe(const MaelstrandApp& app);

class PairedApps {
  public:
    // Alice's session talks to `alice_relay_url`, Bob's to `bob_relay_url` (the same relay,
    // perhaps through a proxy). Fails with std::runtime_error when the pairing does not
    // complete in time.
    PairedApps(const std::string& alice_relay_url, const std::string& bob_relay_url,
               SessionOptions alice_options = {}, SessionOptions bob_options = {});
    PairedApps(const PairedApps&) = delete;
    PairedApps& operator=(const PairedApps&) = delete;

    TestWindow& alice() { return *alice_; }
    TestWindow& bob() { return *bob_; }
    // Each window's download folder, inside the client home.
    std::filesystem::path downloads(TestWindow& window) const;
    const std::filesystem::path& home() const { return home_.path(); }

  private:
    ClientHome home_;  // first: outlives both windows
    std::unique_ptr<TestWindow> alice_;
    std::unique_ptr<TestWindow> bob_;
};

}  // namespace maelstrand::gui::test
