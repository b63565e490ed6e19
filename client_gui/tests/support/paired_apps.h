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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client_gui/tests/support/gui_fixture.h"
#include "tests/support/fault_proxy.h"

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

// Steers the chunk requests that pass a fault proxy: uploads from one index on are held, so that
// a transfer stays in the middle for as long as a test needs; each upload may be slowed; while
// armed, every upload fails, or every download of one chunk. The rule is called on the proxy's
// threads; the setters on any thread.
class ChunkFaults {
  public:
    maelstrand::test::FaultRule rule() {
        return [this](const maelstrand::test::Request& request) {
            using maelstrand::test::Fault;
            const std::optional<int> index = chunk_index(request.target);
            if (!index)
                return Fault::none;
            if (request.method == "GET" && *index == failed_download_)
                return Fault::error_500;
            if (request.method != "POST")
                return Fault::none;
            if (failing_uploads_)
                return Fault::error_500;
            if (const int pause = upload_pause_ms_; pause > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            std::unique_lock lock(mutex_);
            // Bounded, so that a failing test cannot hang the proxy.
            changed_.wait_for(lock, std::chrono::seconds(60), [&] { return *index < held_from_; });
            return Fault::none;
        };
    }
    void hold_from(int index) {
        {
            std::lock_guard lock(mutex_);
            held_from_ = index;
        }
        changed_.notify_all();
    }
    void release() { hold_from(std::numeric_limits<int>::max()); }
    void fail_uploads(bool failing) { failing_uploads_ = failing; }
    void fail_download_of(int index) { failed_download_ = index; }
    void slow_uploads(int pause_ms) { upload_pause_ms_ = pause_ms; }
    void clear() {
        release();
        fail_uploads(false);
        fail_download_of(-1);
        slow_uploads(0);
    }

  private:
    static std::optional<int> chunk_index(const std::string& target) {
        const auto at = target.find("/chunks/");
        if (at == std::string::npos)
            return std::nullopt;
        return std::atoi(target.c_str() + at + 8);
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_from_ = std::numeric_limits<int>::max();
    std::atomic<bool> failing_uploads_{false};
    std::atomic<int> failed_download_{-1};
    std::atomic<int> upload_pause_ms_{0};
};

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
