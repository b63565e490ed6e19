// The secret store where Windows data protection does not exist: AES-256-GCM under a random
// 32-byte key of the user's own, kept in "secret-store.key" of the client's data folder
// ($XDG_DATA_HOME/MaelstrandTransfer, else ~/.local/share/MaelstrandTransfer).
//
// Only the user may read the key and only the user may change the folder it lives in; anything
// else is refused rather than used. Everything is done relative to an open descriptor of the
// folder and without following symbolic links, so a link or file that someone else places there
// is never written through or trusted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/crypto.h"
#include "core/platform.h"
#include "core/unique_fd.h"
#include "state/config.h"
#include "state/local_files.h"
#include "state/secret_store.h"
#include "state/secret_store_backend.h"

namespace maelstrand::detail {
namespace fs = std::filesystem;

namespace {

constexpr const char* KEY_FILE_NAME = "secret-store.key";
constexpr std::size_t KEY_BYTES = 32;
// Bound into every sealed secret, so that a blob sealed under the same key for any other use can
// never be taken for a saved secret.
constexpr std::string_view PURPOSE = "MaelstrandTransfer saved secret v1";

[[noreturn]] void fail(const std::string& message) {
    throw SecretStoreError(message);
}

[[noreturn]] void fail_errno(const std::string& what) {
    fail(what + ": " + std::generic_category().message(errno));
}

fs::path data_folder() {
    return xdg_base_folder("XDG_DATA_HOME", fs::path(".local") / "share") / APP_FOLDER_NAME;
}

std::string key_path_text(const fs::path& folder) {
    return path_to_utf8(folder / KEY_FILE_NAME);
}

// Creates every missing folder of `path` readable by the user only, as the freedesktop layout
// asks for the user's data folders.
void create_private_folders(const fs::path& path) {
    fs::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            fail_errno("Could not create the folder " + path_to_utf8(partial));
        }
    }
}

// An open descriptor of the key's folder, or an empty one when it does not exist and
// `create` is false. Someone else who could change the folder could swap the key for one they
// know, so such a folder is refused.
UniqueFd open_key_folder(const fs::path& folder, bool create) {
    if (create)
        create_private_folders(folder);
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT && !create)
            return dir;
        fail_errno("Could not open the folder " + path_to_utf8(folder));
    }
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0)
        fail_errno("Could not inspect " + path_to_utf8(folder));
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fail("The folder " + path_to_utf8(folder) +
             " can be changed by other users, so the key of the saved secrets is not kept there.");
    }
    return dir;
}

// Reads the key from an open key file (opened without blocking, so a planted pipe cannot hang
// the caller) after checking that it is the user's own and private.
//
// A key file that others can read is refused, not repaired: whoever read it can decrypt every
// secret that was protected with it, and quietly tightening the permissions would hide that.
// The user either restricts the file again, knowing what happened, or removes it and pairs anew.
Bytes read_key_file(int fd, const std::string& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        fail_errno("Could not inspect " + path);
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        fail("The key file " + path + " does not belong to this user.");
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        fail("The key file " + path +
             " can be read by other users. Allow only its owner to read it (chmod 600), or "
             "remove it and pair your contacts again.");
    }
    Bytes key(KEY_BYTES + 1);
    std::size_t got = 0;
    while (got < key.size()) {
        ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail_errno("Could not read " + path);
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got != KEY_BYTES)
        fail("The key file " + path + " is damaged.");
    key.resize(KEY_BYTES);
    return key;
}

// The key, or nullopt when the folder holds no key file.
std::optional<Bytes> read_key(int dir, const std::string& path) {
    UniqueFd file(::openat(dir, KEY_FILE_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        if (errno == ENOENT)
            return std::nullopt;
        if (errno == ELOOP)
            fail("The key file " + path + " is a symbolic link; it is not used.");
        fail_errno("Could not open " + path);
    }
    return read_key_file(file.get(), path);
}

// Writes a new key under a temporary name and links it into place. The link fails when another
// thread or process published a key first; then that key is the one to use, so secrets already
// protected with it stay readable.
Bytes create_key(int dir, const std::string& path) {
    Bytes key = random_bytes(KEY_BYTES);
    const std::string temp = platform::temporary_name_for(KEY_FILE_NAME);
    {
        UniqueFd file(::openat(dir, temp.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file)
            fail_errno("Could not create " + path);
        try {
            // The creation mode passes through the umask; the key must be exactly owner-only.
            if (::fchmod(file.get(), 0600) != 0)
                fail_errno("Could not restrict " + path);
            platform::write_all_and_sync(
                file.get(), std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                "Could not write " + path);
            file.close_checked();
        } catch (...) {
            ::unlinkat(dir, temp.c_str(), 0);
            throw;
        }
    }
    int linked = ::linkat(dir, temp.c_str(), dir, KEY_FILE_NAME, 0);
    int link_error = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    if (linked == 0) {
        ::fsync(dir);
        return key;
    }
    if (link_error != EEXIST) {
        errno = link_error;
        fail_errno("Could not store " + path);
    }
    if (auto winner = read_key(dir, path))
        return *winner;
    fail("The key file " + path + " vanished while it was being created.");
}

Bytes load_or_create_key() {
    const fs::path folder = data_folder();
    const std::string path = key_path_text(folder);
    UniqueFd dir = open_key_folder(folder, /*create=*/true);
    if (auto key = read_key(dir.get(), path))
        return *key;
    return create_key(dir.get(), path);
}

Bytes load_existing_key() {
    const fs::path folder = data_folder();
    const std::string path = key_path_text(folder);
    UniqueFd dir = open_key_folder(folder, /*create=*/false);
    std::optional<Bytes> key;
    if (dir)
        key = read_key(dir.get(), path);
    if (!key)
        fail("The key of the saved secrets is missing (" + path + ").");
    return *key;
}

Bytes unseal(const Bytes& blob) {
    if (blob.size() < GCM_NONCE_BYTES + GCM_TAG_BYTES)
        fail("The saved secret is damaged.");
    Bytes key = load_existing_key();
    Bytes secret;
    if (!aes256gcm_open(key, blob.data(), blob.data() + GCM_NONCE_BYTES,
                        blob.size() - GCM_NONCE_BYTES, to_bytes(PURPOSE), secret)) {
        fail(
            "The saved secret could not be decrypted: it is damaged or was protected with "
            "another key.");
    }
    return secret;
}

}  // namespace

std::string platform_protect(const Bytes& secret) {
    Bytes key = load_or_create_key();
    Bytes blob = random_bytes(GCM_NONCE_BYTES);
    Bytes sealed =
        aes256gcm_seal(key, blob.data(), secret.data(), secret.size(), to_bytes(PURPOSE));
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    return std::string(LOCAL_PREFIX) + b64e(blob);
}

std::optional<Bytes> platform_unprotect(std::string_view value) {
    if (value.starts_with(LOCAL_PREFIX))
        return unseal(b64d(value.substr(LOCAL_PREFIX.size())));
    if (value.starts_with(DPAPI_PREFIX)) {
        fail("This saved secret was protected by Windows for one user and cannot be read here.");
    }
    return std::nullopt;
}

}  // namespace maelstrand::detail
