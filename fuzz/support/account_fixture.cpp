/*
 * Publishes a small release tree, keeps an account store beside it and wires an AccountService to
 * both and to a Router, so that requests can be answered in-process. The clock handed to the
 * service reads FIXED_NOW on every call, which makes token expiry repeatable. After construction,
 * expand() turns placeholders in an input into the credential and token made here.
 */
#include "fuzz/support/account_fixture.h"

#include <fstream>

#include "fuzz/support/fuzz_support.h"

namespace maelstrand::fuzz {
namespace fs = std::filesystem;
namespace {

std::int64_t fixed_now() {
    return FIXED_NOW;
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Published: two versions for one platform (the newer with an installer), one for another.
fs::path releases_folder(const fs::path& root) {
    fs::path releases = root / "releases";
    write_file(releases / "windows" / "0.3.11" / "client.exe", "old client");
    write_file(releases / "windows" / "0.3.12" / "client.exe", "new client");
    write_file(releases / "windows" / "0.3.12" / "installer.exe", "installer");
    write_file(releases / "linux" / "1.0" / "client", "linux client");
    return releases;
}

const fs::path& created(const fs::path& folder) {
    fs::create_directories(folder);
    return folder;
}

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
    // The search resumes after the inserted value, so a value that itself holds the placeholder is
    // not expanded again and the loop ends.
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

}  // namespace

// Members initialise in the order the header declares them: the root folder exists before anything
// is placed in it, and accounts, signer and releases exist before service takes references to
// them.
AccountFixture::AccountFixture(const fs::path& folder)
    : root(created(folder)),
      accounts(root / "accounts.json"),
      signer(fixed_token_secret()),
      releases(releases_folder(root)),
      service(accounts, signer, releases,
              account::AccessSettings{"https://relay.example", 3600, 86400}, &fixed_now) {
    credential = accounts.add_account("fuzzer");
    // Expires at 1,700,086,400, a day after the frozen clock, so it does not run out between
    // inputs.
    contact_token = signer.issue_contact_token(
        fixed_pair_code().session_id, accounts.authenticate(credential)->id, FIXED_NOW + 86400);
    service.set_public_url("https://account.example");
    service.add_routes(router);
}

std::string AccountFixture::expand(std::string_view text) const {
    std::string out(text);
    replace_all(out, CREDENTIAL_PLACEHOLDER, credential);
    replace_all(out, CONTACT_TOKEN_PLACEHOLDER, contact_token);
    return out;
}

}  // namespace maelstrand::fuzz
