// AccountService: the account service's HTTP API.
//
//   GET  /health                                   -> {"ok":true,"service":"maelstrand-account"}
//   POST /v1/invites              Bearer credential, {"session_id"}
//        -> {"ok":true,"relay_token","expires_at","relay_url","contact_token","contact_expires_at"}
//   POST /v1/contacts/refresh     {"contact_token"}
//        -> {"ok":true,"relay_token","relay_url","expires_at"}
//        or, for a token that is not ours, expired or of a removed account,
//           200 {"ok":false,"error":"..."}: the client shows that text as it is
//   GET  /v1/updates/{platform}?version=V
//        -> {"ok":true,"update_available",...}; with a release also "latest_version" and
//           "sha256", with an installer also "installer_download_url" and "installer_sha256"
//   GET  /v1/updates/{platform}/download           -> the latest client file
//   GET  /v1/updates/{platform}/{version}/installer -> that version's installer
//
// Failures the caller must fix are short text replies: 401 for a missing or unknown credential
// (with "WWW-Authenticate: Bearer"), 400 for a body, session id, platform or version that is not
// well formed, 404 for a download that is not published. The installer address names its
// version, so that it always matches the digest of the manifest that handed it out.
//
// Threading: handlers run on the server's I/O threads at once; the service's own state is
// fixed before the server runs, and the stores it uses are thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "services/account/releases.h"
#include "services/common/accounts.h"
#include "services/common/relay_tokens.h"
#include "services/http/router.h"

namespace maelstrand::account {

struct AccessSettings {
    std::string relay_url;  // handed out with every relay token
    std::int64_t relay_token_ttl_seconds = 24 * 3600;
    std::int64_t contact_token_ttl_seconds = 90 * 24 * 3600;
};

class AccountService {
  public:
    using Clock = std::int64_t (*)();

    // The references must outlive the server that serves these routes.
    AccountService(const AccountStore& accounts, const tokens::TokenSigner& signer,
                   const ReleaseCatalog& releases, AccessSettings settings,
                   Clock clock = &tokens::unix_seconds_now);
    void add_routes(http::Router& router);
    // The service's own external address, for absolute download addresses ("http://host:port",
    // no trailing '/'). Set it before the server runs.
    void set_public_url(std::string url);

  private:
    http::Response create_invite(http::Request& request);
    http::Response refresh_contact(http::Request& request);
    http::Response update_manifest(http::Request& request);
    http::Response download_client(http::Request& request);
    http::Response download_installer(http::Request& request);

    std::string installer_url(const std::string& platform, const Release& release) const;

    const AccountStore& accounts_;
    const tokens::TokenSigner& signer_;
    const ReleaseCatalog& releases_;
    const AccessSettings settings_;
    Clock clock_;
    std::string public_url_;
};

}  // namespace maelstrand::account
