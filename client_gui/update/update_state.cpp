/*
 * Keeps the update button as plain data while the update flow moves on, and reads from a manifest
 * what to ask and what to download. checked() stores the manifest of an offer and check_failed()
 * drops it; start_download() and failed() depend on whether one is stored. The steps set text,
 * click state and background together, except handing_over().
 */
#include "client_gui/update/update_state.h"

#include "client_gui/update/update_files.h"
#include "core/text_util.h"

namespace maelstrand::update {

void UpdateState::show(std::string text, bool enabled, ButtonBackground background) {
    button_ = UpdateButton{std::move(text), enabled, background};
}

void UpdateState::checking() {
    show("Checking", false, ButtonBackground::panel_alt);
}

void UpdateState::checked(const json& manifest) {
    // The type is tested first because value() works on objects alone.
    if (manifest.is_object() && json_truthy(manifest.value("update_available", json()))) {
        update_info_ = manifest;
        show("Update " + manifest_version_text(manifest), true, ButtonBackground::green);
        return;
    }
    update_info_.reset();
    show("Up to date", false, ButtonBackground::panel_alt);
}

void UpdateState::check_failed() {
    update_info_.reset();
    show("Update check", false, ButtonBackground::panel_alt);
}

bool UpdateState::start_download() {
    if (!update_info_)
        return false;
    show("Downloading", false, ButtonBackground::panel_alt);
    return true;
}

void UpdateState::failed() {
    // The stored offer survives a failed download, so another click can start it again.
    show("Update failed", update_info_.has_value(), ButtonBackground::panel_alt);
}

void UpdateState::handing_over() {
    button_.text = "Installing";
}

std::string install_question(const json& manifest) {
    return "Install Maelstrand Transfer " + manifest_version_text(manifest) + " now?";
}

const char* kind_name(DownloadKind kind) {
    return kind == DownloadKind::installer ? "installer" : "client";
}

DownloadPlan plan_download(const json& manifest) {
    auto address = truthy_member_text(manifest, "installer_download_url");
    if (!address)
        address = truthy_member_text(manifest, "installer_url");
    DownloadPlan plan;
    // Trimming comes before the kind is chosen, so an address that trims to nothing selects the
    // client and its "sha256" member.
    plan.installer_url = trim_text(address.value_or(std::string()));
    plan.kind = plan.installer_url.empty() ? DownloadKind::client : DownloadKind::installer;
    plan.expected_sha256 =
        json_text(manifest, plan.kind == DownloadKind::installer ? "installer_sha256" : "sha256");
    return plan;
}

}  // namespace maelstrand::update
