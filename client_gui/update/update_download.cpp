/*
 * Asks the account service whether an update exists, and fetches and stores the one that is
 * offered. The two event functions are the entries for worker threads and turn a result or an
 * exception into an event. download_update does the work in a fixed order, from plan and hash
 * through saving to self-test, and any step that throws ends it.
 */
#include "client_gui/update/update_download.h"

#include <system_error>

#include "core/crypto_backend.h"
#include "core/platform.h"
#include "core/text_util.h"
#include "core/version.h"
#include "net/account_client.h"
#include "state/local_files.h"

namespace maelstrand::update {

namespace fs = std::filesystem;

namespace {

void save(const fs::path& path, const Bytes& bytes, DownloadKind kind) {
    // A folder that already exists is no error here.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        throw UpdateError("Could not create " + path_to_utf8(path.parent_path()) + ": " +
                          ec.message());
    // The POSIX hand-over takes the mode from the old executable, so there the program access
    // matters for the self-test of the saved file.
    auto access = kind == DownloadKind::client ? platform::FileAccess::owner_program
                                               : platform::FileAccess::owner_data;
    platform::write_file_atomically(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), access);
}

}  // namespace

DownloadedUpdate download_update(const json& manifest, const DownloadSettings& settings) {
    AccountServiceClient client(settings.service_url, UPDATE_DOWNLOAD_TIMEOUT_SECONDS);
    auto plan = plan_download(manifest);
    if (plan.expected_sha256.empty()) {
        throw UpdateError(std::string("The update publishes no SHA-256 for its ") +
                          kind_name(plan.kind) + ", so it was not downloaded.");
    }
    // settings.platform affects only the saved name, not what is fetched.
    auto bytes = plan.kind == DownloadKind::installer ? client.download_absolute(plan.installer_url)
                                                      : client.download_update(APP_PLATFORM);
    // Both sides are in lower case, so a hash published as AB12 matches ab12; a stray blank would
    // still be a mismatch.
    if (hex_lower(sha256(bytes)) != ascii_lower(plan.expected_sha256))
        throw UpdateError("Downloaded update did not match the published hash.");
    auto version = file_version(manifest);
    auto path = plan.kind == DownloadKind::installer
                    ? installer_download_path(version, settings.platform)
                    : update_download_path(version, settings.platform);
    save(path, bytes, plan.kind);
    // This must follow the save, as the test runs the file from disk. An installer is never run
    // here.
    if (plan.kind == DownloadKind::client && settings.packaged)
        verify_update_executable(path, settings.self_test_limit);
    return {path, manifest_version_text(manifest), plan.kind};
}

QueuedEvent update_check_event(const std::string& service_url) {
    try {
        AccountServiceClient client(service_url, UPDATE_CHECK_TIMEOUT_SECONDS);
        return {"update_checked", client.check_update(APP_PLATFORM, APP_VERSION)};
    } catch (const std::exception& e) {
        return {"update_check_failed", {{"text", e.what()}}};
    } catch (...) {
        // An exception that left a thread's function would end the whole process, so even one not
        // derived from std::exception becomes an event.
        return {"update_check_failed", {{"text", "unknown failure"}}};
    }
}

QueuedEvent update_download_event(const json& manifest, const DownloadSettings& settings) {
    try {
        auto update = download_update(manifest, settings);
        // The payload is JSON, so path and kind travel as text.
        return {"update_downloaded",
                {{"path", path_to_utf8(update.path)},
                 {"version", update.version},
                 {"kind", kind_name(update.kind)}}};
    } catch (const std::exception& e) {
        return {"update_failed", {{"text", e.what()}}};
    } catch (...) {
        return {"update_failed", {{"text", "unknown failure"}}};
    }
}

}  // namespace maelstrand::update
