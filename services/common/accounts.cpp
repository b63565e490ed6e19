/*
 * Serves account lookups from an immutable in-memory snapshot of a JSON file and reloads it when
 * the file's stat data changes. Lookups go through current(), whose shared pointer lets a caller
 * walk the list after the mutex is released, even while another thread installs a newer one.
 * Adding and removing bypass the snapshot: they lock, read the file afresh, change the list and
 * replace the file. The store then sees its own change like anyone else's, at the next lookup.
 */
#include "services/common/accounts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/crypto.h"
#include "core/crypto_backend.h"
#include "core/json_util.h"
#include "services/common/private_file.h"
#include "services/common/relay_tokens.h"
#include "services/http/files.h"
#include "services/http/log.h"

namespace maelstrand::account {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t CREDENTIAL_BYTES = 32;
// 12 bytes make exactly 16 base64url characters, so an id passes the same is_account_name check as
// a name when the file is read back.
constexpr std::size_t ACCOUNT_ID_BYTES = 12;
constexpr std::size_t MAX_ACCOUNTS_FILE_BYTES = 16 << 20;

// Used both when an account is made and when a credential is presented, so the two digests agree.
// SHA-256 gives 64 hex characters, the length parse_accounts insists on.
std::string credential_digest(std::string_view credential) {
    return hex_lower(
        sha256(reinterpret_cast<const std::uint8_t*>(credential.data()), credential.size()));
}

// What tells one version of the file from the next without reading it.
struct FileIdentity {
    // False with zeros elsewhere stands for a missing file, so a file that appears or vanishes
    // also counts as changed.
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identify(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return {};
    return {true, info.st_ino, info.st_size,
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::vector<Account> parse_accounts(const std::string& text, const fs::path& path) {
    // With exceptions turned off, text that is not JSON, such as an empty file, gives a discarded
    // value, which the test below turns into an error naming the file.
    auto document = json::parse(text, nullptr, false);
    auto list = document.is_object() ? document.find("accounts") : document.end();
    if (document.is_discarded() || list == document.end() || !list->is_array())
        throw std::runtime_error(path.string() + " is not an accounts file");
    std::vector<Account> accounts;
    for (const auto& entry : *list) {
        if (!entry.is_object())
            throw std::runtime_error(path.string() + " holds a broken account entry");
        Account account{json_text(entry, "name"), json_text(entry, "id"),
                        json_text(entry, "credential_sha256"),
                        _safe_int(entry.value("created_at", json()))};
        // One bad entry fails the whole file. If it were skipped, the next add or remove would
        // write the list back without it.
        if (!tokens::is_account_name(account.name) || !tokens::is_account_name(account.id) ||
            account.credential_sha256.size() != 64) {
            throw std::runtime_error(path.string() + " holds a broken account entry");
        }
        accounts.push_back(std::move(account));
    }
    return accounts;
}

// A missing file means no accounts yet, which lets the first add-account start from nothing.
std::vector<Account> read_accounts(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec))
        return {};
    return parse_accounts(files::read_small_file(path, MAX_ACCOUNTS_FILE_BYTES), path);
}

// The keys must stay in step with those parse_accounts reads.
std::string write_accounts(const std::vector<Account>& accounts) {
    json list = json::array();
    for (const auto& account : accounts) {
        list.push_back({{"name", account.name},
                        {"id", account.id},
                        {"credential_sha256", account.credential_sha256},
                        {"created_at", account.created_at}});
    }
    return json{{"accounts", list}}.dump(2) + "\n";
}

// Serializes read-modify-write cycles of the accounts file across processes.
class FileLock {
  public:
    // Locks a file of its own because the accounts file is replaced by rename: a lock on that
    // would stay with the old inode and not stop a process opening the new one.
    explicit FileLock(const fs::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        // LOCK_EX waits, without a time limit, until the current holder closes its descriptor.
        if (!fd_ || ::flock(fd_.get(), LOCK_EX) != 0)
            throw std::runtime_error("cannot lock " + path.string() + ": " + std::strerror(errno));
    }

  private:
    http::UniqueFd fd_;  // closing it releases the lock
};

}  // namespace

struct AccountStore::Snapshot {
    FileIdentity identity;
    std::vector<Account> accounts;
};

AccountStore::AccountStore(fs::path file) : file_(std::move(file)) {
    // The identity is taken before the content. If the file changes in between, the old identity
    // is stored and the next lookup reads again; the other order could keep old accounts under the
    // new identity.
    auto identity = identify(file_);
    snapshot_ = std::make_shared<const Snapshot>(Snapshot{identity, read_accounts(file_)});
}

std::shared_ptr<const AccountStore::Snapshot> AccountStore::current() const {
    auto identity = identify(file_);
    // Held during the reload too, so one thread reads the changed file while the others wait for
    // the result.
    std::lock_guard lock(mutex_);
    if (snapshot_->identity == identity)
        return snapshot_;
    try {
        snapshot_ = std::make_shared<const Snapshot>(Snapshot{identity, read_accounts(file_)});
    } catch (const std::exception& e) {
        // Keep serving the accounts we know; the identity is taken so this is logged once.
        http::log_line(std::string("accounts: keeping the previous accounts: ") + e.what());
        // The broken file is not tried again until it changes once more. A deleted file is no
        // error here: it reads as an empty list, and all accounts are gone.
        snapshot_ = std::make_shared<const Snapshot>(Snapshot{identity, snapshot_->accounts});
    }
    return snapshot_;
}

std::string AccountStore::add_account(const std::string& name) {
    if (!tokens::is_account_name(name)) {
        throw std::invalid_argument("an account name is 1 to 64 letters, digits, '-' or '_': " +
                                    name);
    }
    // "accounts.json" gives "accounts.json.lock". The lock must come before the read and last
    // until the file is replaced, or two processes could start from the same list and one would
    // lose its change.
    FileLock lock(fs::path(file_).concat(".lock"));
    auto accounts = read_accounts(file_);
    for (const auto& account : accounts) {
        if (account.name == name)
            throw std::invalid_argument("the account " + name + " exists already");
    }
    auto credential = b64e(random_bytes(CREDENTIAL_BYTES));
    accounts.push_back({name, b64e(random_bytes(ACCOUNT_ID_BYTES)), credential_digest(credential),
                        tokens::unix_seconds_now()});
    // The credential is returned only after this succeeds, so a failed write throws and never
    // hands out one that is not on file.
    files::replace_private_file(file_, write_accounts(accounts));
    return credential;
}

void AccountStore::remove_account(const std::string& name) {
    FileLock lock(fs::path(file_).concat(".lock"));
    auto accounts = read_accounts(file_);
    // Throwing on a count of zero comes before the write, so an unknown name leaves the file
    // untouched.
    auto removed = std::erase_if(accounts, [&](const Account& a) { return a.name == name; });
    if (removed == 0)
        throw std::invalid_argument("there is no account " + name);
    files::replace_private_file(file_, write_accounts(accounts));
}

std::optional<Account> AccountStore::authenticate(std::string_view credential) const {
    if (credential.empty())
        return std::nullopt;
    auto digest = credential_digest(credential);
    // Holding the snapshot keeps `found` pointing at a live entry until it is copied into the
    // result.
    auto snapshot = current();
    // Every entry is compared, so the time taken does not tell which one matched.
    const Account* found = nullptr;
    for (const auto& account : snapshot->accounts) {
        // The comparison stands left of `&&` so that it still runs after a match; swapped, the
        // loop would skip it for later entries.
        if (constant_time_equal(digest, account.credential_sha256) && !found)
            found = &account;
    }
    if (!found)
        return std::nullopt;
    return *found;
}

// Asks the current file state each time, so the id of a removed account stops being found without
// a restart.
bool AccountStore::has_account_id(std::string_view id) const {
    auto snapshot = current();
    for (const auto& account : snapshot->accounts) {
        if (account.id == id)
            return true;
    }
    return false;
}

std::size_t AccountStore::size() const {
    return current()->accounts.size();
}

}  // namespace maelstrand::account
