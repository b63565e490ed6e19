/*
 * Builds the paths that an update is saved under: a platform root, a fixed updates folder below it
 * and a file name made from a cleaned version text. The manifest supplies the version, with
 * APP_VERSION standing in when it has none. The script path is derived from the saved file's path,
 * so it lands in the same folder. Paths are composed here without creating anything on disk.
 */
#include "client_gui/update/update_files.h"

#include <QChar>

#include "core/platform.h"
#include "core/version.h"
#include "state/local_files.h"

namespace maelstrand::update {

namespace fs = std::filesystem;

namespace {

constexpr char32_t INVALID = 0xFFFFFFFF;

// The code point that starts at `text[at]` and its length in bytes; INVALID and 1 for a byte
// that does not start a well-formed UTF-8 sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80)
        return {lead, 1};
    // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could start only overlong forms, so
    // these leads get length 0 and are refused.
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || at + length > text.size())
        return {INVALID, 1};
    // Keeps the payload bits of the lead byte. For length 2 the mask is 0x1F, so 0xC3 gives 3, and
    // a following 0xA9 makes 3 * 64 + 41 = 233.
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return {INVALID, 1};
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Indexed by length, the table refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
    // Surrogates and codes above 0x10FFFF are not characters either.
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {INVALID, 1};
    return {code, length};
}

fs::path update_root(UpdatePlatform platform) {
    if (platform == UpdatePlatform::windows)
        return platform::environment_path("LOCALAPPDATA").value_or(platform::user_home_folder());
    return xdg_base_folder("XDG_DATA_HOME", fs::path(".local") / "share");
}

}  // namespace

UpdatePlatform platform_named(std::string_view app_platform) {
    return app_platform == "windows" ? UpdatePlatform::windows : UpdatePlatform::linux_desktop;
}

const UpdatePlatform UPDATE_PLATFORM = platform_named(APP_PLATFORM);

std::string clean_version_for_file(std::string_view version) {
    std::string cleaned;
    for (std::size_t at = 0; at < version.size();) {
        auto [code, length] = decode_at(version, at);
        bool kept = code != INVALID &&
                    (code == '.' || code == '_' || code == '-' || QChar::isLetterOrNumber(code));
        // "1.0 beta/2" becomes "1.0_beta_2". A malformed byte has length 1, so it costs one "_"
        // and decoding resumes at the byte after it.
        cleaned += kept ? version.substr(at, length) : std::string_view("_");
        at += length;
    }
    return cleaned;
}

std::string manifest_version_text(const json& manifest) {
    return json_text(manifest, "latest_version");
}

std::string file_version(const json& manifest) {
    auto version = manifest_version_text(manifest);
    return version.empty() ? std::string(APP_VERSION) : version;
}

fs::path updates_folder(UpdatePlatform platform) {
    return update_root(platform) / "MaelstrandTransfer" / "updates";
}

fs::path update_download_path(std::string_view version, UpdatePlatform platform) {
    auto name = "MaelstrandClient-" + clean_version_for_file(version);
    if (platform == UpdatePlatform::windows)
        name += ".exe";
    return updates_folder(platform) / name;
}

fs::path installer_download_path(std::string_view version, UpdatePlatform platform) {
    auto name = "MaelstrandSetup-" + clean_version_for_file(version);
    name += platform == UpdatePlatform::windows ? ".exe" : ".deb";
    return updates_folder(platform) / name;
}

fs::path hand_over_script_path(const fs::path& saved, UpdatePlatform platform) {
    if (platform == UpdatePlatform::windows)
        return fs::path(saved).replace_extension(".cmd");
    return fs::path(saved) += ".sh";
}

bool is_packaged_executable(const fs::path& executable) {
    std::error_code ec;
    // With an error code, a failed look-up returns false instead of throwing, so the executable
    // then counts as packaged.
    return !fs::exists(executable.parent_path() / DEVELOPMENT_MARKER, ec);
}

}  // namespace maelstrand::update
