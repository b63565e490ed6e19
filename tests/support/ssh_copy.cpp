/*
 * Times scp against an sshd started just for the purpose. The constructor makes the keys, writes
 * the configuration, starts the server and returns once its log says it is listening; each copy
 * then runs scp to its end against that port. Keys, configuration and known hosts all live in one
 * temporary folder, and the helpers report failures as exceptions, so a figure is returned only
 * for a copy that succeeded.
 */
#include "tests/support/ssh_copy.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "tests/support/net.h"

namespace maelstrand::test {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Named in both the server's configuration and the scp command, so the two sides cannot settle on
// another cipher.
constexpr const char* CIPHER = "aes256-gcm@openssh.com";
// sshd refuses to run as root without the directory its unprivileged child is confined to.
constexpr const char* PRIVSEP_DIR = "/run/sshd";

std::optional<fs::path> find_program(const std::string& name) {
    std::vector<std::string> folders;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream in(path);
        for (std::string folder; std::getline(in, folder, ':');) {
            // An empty PATH entry traditionally means the current directory; it is not searched
            // here.
            if (!folder.empty())
                folders.push_back(folder);
        }
    }
    // Servers live in the system folders, which a user's PATH often leaves out.
    folders.insert(folders.end(), {"/usr/sbin", "/sbin", "/usr/local/sbin"});
    // PATH folders come first, so a program found there wins over one in the system folders.
    for (const std::string& folder : folders) {
        fs::path candidate = fs::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// A file that cannot be opened yields an empty string, not an exception.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing first brings out write errors that the stream's buffer would hide; a failed open is
    // caught here as well.
    if (!out.flush())
        throw std::runtime_error("could not write " + path.string());
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Runs a short helper program to its end; fails with its output when it does not succeed.
void run_to_end(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
    // Copied before argv is moved into the child, because the error message still needs it.
    const std::string name = argv.front();
    ChildProcess child(std::move(argv));
    std::optional<int> status = child.wait(timeout);
    // Three ways to fail: no status within the timeout, an end by signal, or a nonzero exit code.
    // WEXITSTATUS has a meaning only after WIFEXITED holds.
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        throw std::runtime_error(name + " failed:\n" + child.stdout_text() + child.stderr_text());
    }
}

std::string own_user_name() {
    // Looked up by user id, not taken from the environment. The entry belongs to the C library, so
    // the name is returned as a copy.
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_name == nullptr)
        throw std::runtime_error("no user name for this process");
    return entry->pw_name;
}

}  // namespace

std::optional<SshPrograms> find_ssh_programs() {
    auto sshd = find_program("sshd");
    auto keygen = find_program("ssh-keygen");
    auto scp = find_program("scp");
    if (!sshd || !keygen || !scp)
        return std::nullopt;
    return SshPrograms{*sshd, *keygen, *scp};
}

PrivateSshd::PrivateSshd(SshPrograms programs) : programs_(std::move(programs)) {
    const auto keygen_timeout = std::chrono::seconds(30);
    // Two key pairs: one identifies the server, the other the client. ssh-keygen puts each public
    // half beside the private key with ".pub" added, which is where the next step reads it.
    for (const char* key : {"host_key", "client_key"}) {
        run_to_end({programs_.keygen.string(), "-q", "-t", "ed25519", "-N", "", "-C", "", "-f",
                    (dir_ / key).string()},
                   keygen_timeout);
    }
    write_text(dir_ / "authorized_keys", read_text(dir_ / "client_key.pub"));
    // Another process may create the folder between the check and mkdir, so EEXIST counts as
    // success.
    if (::geteuid() == 0 && !fs::exists(PRIVSEP_DIR)) {
        // What the package's own start would create; empty, and gone with the next boot.
        if (::mkdir(PRIVSEP_DIR, 0755) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), PRIVSEP_DIR);
    }
    // Chosen before the configuration is written, since both the Port line and every later scp
    // command need the same number.
    port_ = free_loopback_port();
    // Everything the server reads or writes is named here: no system file, no pid file, no
    // login records (scp asks for no terminal).
    std::ostringstream config;
    // StrictModes is off because sshd would otherwise judge the ownership and modes of the folders
    // above authorized_keys, which here lie in the temporary area. internal-sftp runs inside sshd,
    // so no separate sftp-server program has to be found.
    config << "Port " << port_ << "\n"
           << "ListenAddress 127.0.0.1\n"
           << "HostKey " << (dir_ / "host_key").string() << "\n"
           << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
           << "PidFile none\n"
           << "PubkeyAuthentication yes\n"
           << "PasswordAuthentication no\n"
           << "KbdInteractiveAuthentication no\n"
           << "UsePAM no\n"
           << "StrictModes no\n"
           << "UseDNS no\n"
           << "PrintMotd no\n"
           << "PrintLastLog no\n"
           << "Ciphers " << CIPHER << "\n"
           << "Subsystem sftp internal-sftp\n";
    write_text(dir_ / "sshd_config", config.str());
    // -D keeps sshd in the foreground, so the child held here stays the server itself; -e sends
    // its log to standard error, where the wait below looks for the listening line.
    server_.emplace(std::vector<std::string>{programs_.sshd.string(), "-D", "-e", "-f",
                                             (dir_ / "sshd_config").string()});
    if (!server_->wait_for_stderr("Server listening on 127.0.0.1", std::chrono::seconds(10))) {
        throw std::runtime_error("the private sshd did not start:\n" + server_->stderr_text());
    }
}

double PrivateSshd::copy(const fs::path& source, const fs::path& destination,
                         std::chrono::milliseconds timeout) {
    // The first copy stores the host key in this file under accept-new, and later copies are
    // checked against it. With -B scp never stops to ask a question, and IdentitiesOnly keeps keys
    // from the user's agent out of the login.
    const std::string known_hosts = (dir_ / "known_hosts").string();
    const auto started = Clock::now();
    // -F /dev/null: the user's own ssh configuration stays out of the figure.
    run_to_end({programs_.scp.string(), "-q", "-B", "-F", "/dev/null", "-P", std::to_string(port_),
                "-i", (dir_ / "client_key").string(), "-o", "IdentitiesOnly=yes", "-o",
                "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + known_hosts, "-o",
                std::string("Ciphers=") + CIPHER, source.string(),
                own_user_name() + "@127.0.0.1:" + destination.string()},
               timeout);
    // Covers the whole scp run: process start, connection, key exchange and login as well as the
    // data. For small files these fixed costs dominate the figure.
    return std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace maelstrand::test
