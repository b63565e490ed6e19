// The two workers of the update: the one check of a run and the download of an offered update.
//
// The download takes its own copy of the manifest and refuses before fetching anything when no
// hash is published for the file it would fetch. The bytes are hashed in memory and written only
// once the hash matched, to a temporary name beside the saved file and then renamed over it, so
// a failed or refused download never leaves a file (or half of one) under the saved name. In a
// packaged run a downloaded client must also pass its own self-test before it is offered for
// the hand-over.
//
// Both workers report as an event (type and payload) instead of throwing, ready to be posted to
// the window's event queue; the window starts each on a thread of its own.
//
// Threading: every function is safe on any thread and blocks for network and disk (and up to
// the self-test limit); never call them on the GUI thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "client_gui/update/update_files.h"
#include "client_gui/update/update_process.h"
#include "client_gui/update/update_state.h"
#include "core/event_queue.h"

namespace maelstrand::update {

inline constexpr double UPDATE_CHECK_TIMEOUT_SECONDS = 10.0;
inline constexpr double UPDATE_DOWNLOAD_TIMEOUT_SECONDS = 60.0;

struct DownloadSettings {
    std::string service_url;
    bool packaged = false;  // self-test a downloaded client before handing over
    UpdatePlatform platform = UPDATE_PLATFORM;
    std::chrono::milliseconds self_test_limit = SELF_TEST_LIMIT;
};

struct DownloadedUpdate {
    std::filesystem::path path;
    std::string version;  // latest_version as it came, empty when missing
    DownloadKind kind = DownloadKind::client;
};

// Throws UpdateError, AccountServiceError or std::exception with the text to show.
DownloadedUpdate download_update(const json& manifest, const DownloadSettings& settings);

// "update_checked" with the manifest, or "update_check_failed" with `text`.
QueuedEvent update_check_event(const std::string& service_url);
// "update_downloaded" with `path`, `version` and `kind`, or "update_failed" with `text`.
QueuedEvent update_download_event(const json& manifest, const DownloadSettings& settings);

}  // namespace maelstrand::update
