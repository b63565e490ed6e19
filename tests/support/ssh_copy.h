// Test support for benchmarks: scp, what a user would pick instead of the direct path, measured
// on the same computer. A private sshd listens on a loopback port with a host key, a client key,
// an authorized key and a configuration of its own in a temporary folder, so that nothing of the
// computer's own ssh setup is read or changed; it is ended by its id with its owner.
//
// Threading: one thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace maelstrand::test {

// The programs a private copy needs: sshd, ssh-keygen and scp; nothing when one is missing.
struct SshPrograms {
    std::filesystem::path sshd;
    std::filesystem::path keygen;
    std::filesystem::path scp;
};
std::optional<SshPrograms> find_ssh_programs();

class PrivateSshd {
  public:
    // Starts the server and waits (bounded) until it listens; fails with std::runtime_error
    // carrying its log otherwise.
    explicit PrivateSshd(SshPrograms programs);

    // Copies `source` to `destination` on this computer through the server with scp, under the
    // AES-256-GCM cipher; returns the seconds from starting scp to its exit. Fails with
    // std::runtime_error when scp fails or takes longer than `timeout`.
    double copy(const std::filesystem::path& source, const std::filesystem::path& destination,
                std::chrono::milliseconds timeout);

  private:
    SshPrograms programs_;
    TempDir dir_;
    int port_ = 0;
    std::optional<ChildProcess> server_;
};

}  // namespace maelstrand::test
