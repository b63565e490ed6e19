// AccountStore: the accounts whose credentials may ask for relay access, kept in one JSON
// settings file (mode 0600) in the data folder.
//
// A credential is 32 random bytes in base64url, shown once when the account is made. The file
// keeps only its SHA-256, and a presented credential is hashed and compared in constant time
// against every account, so neither the file nor the timing of a check gives it away.
//
// The file is re-read when it changes on disk, so an account added by `add-account` while the
// service runs is usable at once. Additions take an exclusive lock on a lock file beside it and
// replace the file whole (temporary name, fsync, rename), so two additions never lose each
// other and a reader never sees half a file.
//
// The relay reads the same file (read-only) to refuse the relay tokens of removed accounts.
//
// Threading: authenticate() and has_account_id() may be called from any thread at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace maelstrand::account {

struct Account {
    std::string name;
    // Random and fixed for the account's life: what tokens bind, so that a token handed to
    // someone else does not carry the account's name.
    std::string id;
    std::string credential_sha256;  // lowercase hex
    std::int64_t created_at = 0;
};

class AccountStore {
  public:
    explicit AccountStore(std::filesystem::path file);

    // Creates the account and returns its fresh credential. Throws std::invalid_argument for a
    // name outside [A-Za-z0-9_-]{1,64} or one that exists, std::runtime_error when the file
    // cannot be read or written.
    std::string add_account(const std::string& name);
    // Removes the account: its credential and every token it issued stop working. Throws
    // std::invalid_argument when there is no such account, std::runtime_error when the file
    // cannot be read or written.
    void remove_account(const std::string& name);

    // The account the credential belongs to.
    std::optional<Account> authenticate(std::string_view credential) const;
    bool has_account_id(std::string_view id) const;
    std::size_t size() const;

    const std::filesystem::path& file() const { return file_; }

  private:
    struct Snapshot;
    std::shared_ptr<const Snapshot> current() const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const Snapshot> snapshot_;
};

}  // namespace maelstrand::account
