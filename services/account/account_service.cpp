/*
 * Answers invite, contact refresh and update requests by combining an account store, a token
 * signer and a release catalog that it holds by reference. add_routes() ties each path to a
 * handler; handlers check their input first, then ask the stores, and return a finished Response.
 * Invites start from an account credential, while a refresh starts from the contact token that an
 * invite handed out. The manifest gives version and digests, and the download routes send the
 * files themselves.
 */
#include "services/account/account_service.h"

#include <fcntl.h>

#include <optional>
#include <utility>

#include "core/crypto.h"
#include "core/json_util.h"
#include "core/text_util.h"
#include "services/http/files.h"

namespace maelstrand::account {

namespace {

using http::Response;
using verb = http::bhttp::verb;

// Far above the few dozen bytes a request of this API carries.
constexpr std::uint64_t MAX_JSON_BODY_BYTES = 16 * 1024;

constexpr std::string_view MANIFEST_PATH = "/v1/updates/{platform}";
constexpr std::string_view CLIENT_DOWNLOAD_PATH = "/v1/updates/{platform}/download";
// installer_url() builds addresses of this shape by hand, so the two must change together.
constexpr std::string_view INSTALLER_DOWNLOAD_PATH = "/v1/updates/{platform}/{version}/installer";

Response unauthorized(std::string text) {
    auto reply = Response::error(401, std::move(text));
    reply.headers.emplace_back("WWW-Authenticate", "Bearer");
    return reply;
}

// Lets refresh_contact() decline a token inside an ordinary JSON reply rather than with an error
// status.
Response not_ok(std::string error) {
    return Response::json({{"ok", false}, {"error", std::move(error)}});
}

// The credential of an "Authorization: Bearer ..." header; empty when there is none.
std::string bearer_credential(const http::Request& request) {
    auto value = trim_text(request.header("Authorization"));
    constexpr std::string_view scheme = "Bearer ";
    // The match includes the space after the scheme, and the value is trimmed beforehand, so a
    // bare "Bearer" does not match and counts as no credential. "bearer abc" matches in spite of
    // its case and gives "abc".
    if (!starts_with_ignoring_case(value, scheme))
        return {};
    return trim_text(std::string_view(value).substr(scheme.size()));
}

// The text member `key` of a JSON object body.
std::optional<std::string> body_text_member(const http::Request& request, const char* key) {
    // With exceptions off, malformed text comes back as a discarded value. It ends as nullopt,
    // just as a body that is no object or a member that is no string does: {"session_id": 5} is
    // treated like a missing session_id.
    auto body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return std::nullopt;
    auto found = body.find(key);
    if (found == body.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

Response send_release_file(const ReleaseFile& file) {
    // The file is opened only now, so one that vanished after the catalog named it becomes a 404.
    // On success the descriptor moves into the reply.
    http::UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return Response::error(404, "Release file not found");
    return Response::from_file(std::move(fd), "application/octet-stream");
}

}  // namespace

AccountService::AccountService(const AccountStore& accounts, const tokens::TokenSigner& signer,
                               const ReleaseCatalog& releases, AccessSettings settings, Clock clock)
    : accounts_(accounts),
      signer_(signer),
      releases_(releases),
      settings_(std::move(settings)),
      clock_(clock) {}

void AccountService::set_public_url(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    public_url_ = std::move(url);
}

void AccountService::add_routes(http::Router& router) {
    // Wraps a member function as a route handler. Each wrapper captures `this`, so the service
    // must stay alive and at the same address for as long as the router can call it.
    auto bind = [this](Response (AccountService::*handler)(http::Request&)) {
        return [this, handler](http::Request& request) { return (this->*handler)(request); };
    };
    // Both POST handlers parse request.body, so their routes take the body into memory, capped at
    // 16384 bytes.
    http::RouteOptions json_body{MAX_JSON_BODY_BYTES, false, {}, {}};
    router.add(verb::get, "/health", [](http::Request&) {
        return Response::json({{"ok", true}, {"service", "maelstrand-account"}});
    });
    router.add(verb::post, "/v1/invites", bind(&AccountService::create_invite), json_body);
    router.add(verb::post, "/v1/contacts/refresh", bind(&AccountService::refresh_contact),
               json_body);
    router.add(verb::get, MANIFEST_PATH, bind(&AccountService::update_manifest));
    router.add(verb::get, CLIENT_DOWNLOAD_PATH, bind(&AccountService::download_client));
    router.add(verb::get, INSTALLER_DOWNLOAD_PATH, bind(&AccountService::download_installer));
}

// The credential is settled before the body is looked at, so a caller without a known account gets
// 401 whatever it sent. The relay token and the contact token are both bound to the same session
// id and account id, which refresh_contact() later relies on.
Response AccountService::create_invite(http::Request& request) {
    auto credential = bearer_credential(request);
    if (credential.empty())
        return unauthorized("Account credential required");
    auto account = accounts_.authenticate(credential);
    if (!account)
        return unauthorized("Account credential rejected");
    auto session_id = body_text_member(request, "session_id");
    if (!session_id)
        return Response::error(400, "Body must be a JSON object with a session_id text");
    if (!is_session_id(*session_id))
        return Response::error(400, "Invalid session id");
    // One reading of the clock serves both expiries. With the default lifetimes and now =
    // 1,700,000,000, the relay token ends at 1,700,086,400 (one day) and the contact token at
    // 1,707,776,000 (90 days).
    auto now = clock_();
    auto expires_at = now + settings_.relay_token_ttl_seconds;
    auto contact_expires_at = now + settings_.contact_token_ttl_seconds;
    return Response::json({
        {"ok", true},
        {"relay_token", signer_.issue_relay_token(*session_id, account->id, expires_at)},
        {"expires_at", expires_at},
        {"relay_url", settings_.relay_url},
        {"contact_token",
         signer_.issue_contact_token(*session_id, account->id, contact_expires_at)},
        {"contact_expires_at", contact_expires_at},
    });
}

// Needs no account credential: the contact token is the proof. The new relay token takes its
// session and account from the token's checked claims, not from other members of the body. No new
// contact token is issued, so refreshing does not extend the contact's own access.
Response AccountService::refresh_contact(http::Request& request) {
    auto token = body_text_member(request, "contact_token");
    if (!token)
        return Response::error(400, "Body must be a JSON object with a contact_token text");
    auto now = clock_();
    auto checked = signer_.check_contact_token(trim_text(*token), now);
    // Expiry is told apart from the other failures because the contact can act on it by asking for
    // a new invite.
    if (checked.status == tokens::TokenCheck::expired)
        return not_ok("Contact access expired; ask your contact for a new invite");
    if (checked.status != tokens::TokenCheck::valid)
        return not_ok("Contact token is not valid");
    // A token can be valid and in date although its account has since been removed; this lookup is
    // what ends such access.
    if (!accounts_.has_account_id(checked.claims.account))
        return not_ok("Contact access was revoked; ask your contact for a new invite");
    // Counts from now, not from the contact token's expiry.
    auto expires_at = now + settings_.relay_token_ttl_seconds;
    return Response::json({
        {"ok", true},
        {"relay_token",
         signer_.issue_relay_token(checked.claims.session_id, checked.claims.account, expires_at)},
        {"relay_url", settings_.relay_url},
        {"expires_at", expires_at},
    });
}

Response AccountService::update_manifest(http::Request& request) {
    std::string platform(request.param("platform"));
    if (!valid_platform(platform))
        return Response::error(400, "Invalid platform");
    auto current = request.query("version");
    // A missing version parameter is refused like a malformed one, since without it there is
    // nothing to compare the release with.
    if (!current || !valid_version(*current))
        return Response::error(400, "Invalid version");
    auto release = releases_.latest(platform);
    // A platform without releases is a normal answer, not an error, and carries neither
    // latest_version nor a digest.
    if (!release)
        return Response::json({{"ok", true}, {"update_available", false}});
    json manifest = {
        {"ok", true},
        {"update_available", compare_versions(release->version, *current) > 0},
        {"latest_version", release->version},
        {"sha256", releases_.sha256_of(release->client)},
    };
    // Both installer members appear together or not at all, so their absence tells the client that
    // there is no installer.
    if (release->installer) {
        manifest["installer_download_url"] = installer_url(platform, *release);
        manifest["installer_sha256"] = releases_.sha256_of(*release->installer);
    }
    return Response::json(manifest);
}

std::string AccountService::installer_url(const std::string& platform,
                                          const Release& release) const {
    return public_url_ + "/v1/updates/" + platform + "/" + release.version + "/installer";
}

// Sends whichever release is the latest when the request arrives; unlike the installer address,
// this one names no version.
Response AccountService::download_client(http::Request& request) {
    std::string platform(request.param("platform"));
    if (!valid_platform(platform))
        return Response::error(400, "Invalid platform");
    auto release = releases_.latest(platform);
    if (!release)
        return Response::error(404, "No release published");
    return send_release_file(release->client);
}

Response AccountService::download_installer(http::Request& request) {
    std::string platform(request.param("platform"));
    std::string version(request.param("version"));
    // Both values come from the request path and are checked before the catalog is asked for them.
    if (!valid_platform(platform))
        return Response::error(400, "Invalid platform");
    if (!valid_version(version))
        return Response::error(400, "Invalid version");
    auto release = releases_.find(platform, version);
    // An unknown version and a known one published without an installer give the same 404.
    if (!release || !release->installer)
        return Response::error(404, "No installer published");
    return send_release_file(*release->installer);
}

}  // namespace maelstrand::account
