// The account service as the account fuzz target serves it: an accounts file with one account,
// a releases folder with a few published files, the service's routes, and what a client of the
// account holds (its credential and a valid contact token).
//
// The credential and the contact token are random for each fixture, so inputs name them by
// placeholders that expand() replaces. Both always have the same length, so a seed whose
// Content-Length counts the expanded body stays right from run to run.
//
// Threading: build it once; afterwards it is only read.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "services/account/account_service.h"
#include "services/common/accounts.h"
#include "services/account/releases.h"
#include "services/common/relay_tokens.h"
#include "services/http/router.h"

namespace maelstrand::fuzz {

inline constexpr std::string_view CREDENTIAL_PLACEHOLDER = "{credential}";
inline constexpr std::string_view CONTACT_TOKEN_PLACEHOLDER = "{contact_token}";

struct AccountFixture {
    // Lays the fixture out in `root`, which it creates.
    explicit AccountFixture(const std::filesystem::path& root);

    // `text` with both placeholders replaced.
    std::string expand(std::string_view text) const;

    std::filesystem::path root;
    account::AccountStore accounts;
    tokens::TokenSigner signer;
    account::ReleaseCatalog releases;
    account::AccountService service;
    http::Router router;
    std::string credential;
    std::string contact_token;
};

}  // namespace maelstrand::fuzz
