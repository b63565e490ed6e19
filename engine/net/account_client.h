// AccountServiceClient: the engine's way to reach the account service, which issues relay
// access for new invites, refreshes the relay access of saved contacts and publishes client
// updates.
//
// Stateless and thin: every call is one request on a connection of its own, redirects are
// followed, nothing is retried. JSON calls return the reply object only when its "ok" member is
// true; every failure is an AccountServiceError whose text is meant for the user.
//
// Threading: a client holds only its address and timeout, so concurrent calls are safe; callers
// make one client per action on that action's worker thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/json_util.h"

namespace maelstrand {

class AccountServiceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

constexpr double ACCOUNT_DEFAULT_TIMEOUT_SECONDS = 20.0;

class AccountServiceClient {
  public:
    // The address is not checked here; a bad one fails at the first call. Trailing '/' are
    // removed, so request paths never get a doubled '/'. `timeout` is a socket timeout.
    explicit AccountServiceClient(const std::string& base_url,
                                  double timeout = ACCOUNT_DEFAULT_TIMEOUT_SECONDS);

    // POST /v1/invites {session_id} with the account credential as bearer token; no
    // Authorization header at all when the credential is empty.
    json create_invite(const std::string& account_credential, std::string_view session_id) const;
    // POST /v1/contacts/refresh {contact_token}, without a credential.
    json refresh_contact(std::string_view contact_token) const;
    // GET /v1/updates/{platform}?version={current_version}: the update manifest.
    json check_update(std::string_view platform, std::string_view current_version) const;
    // GET /v1/updates/{platform}/download: the latest client file.
    Bytes download_update(std::string_view platform) const;
    // GET of a full http or https address (an installer address from the manifest).
    Bytes download_absolute(const std::string& url) const;

    const std::string& base_url() const { return base_url_; }
    double timeout() const { return timeout_; }

  private:
    std::string base_url_;
    double timeout_;
};

}  // namespace maelstrand
