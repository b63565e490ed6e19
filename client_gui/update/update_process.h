// The processes of the update: the self-test of a downloaded client, the detached start of a
// hand-over script, and the running client's own executable and process id.
//
// A child is always ended by its own id: a self-test that outlives its limit is killed, never
// a group or a name.
//
// Threading: no shared state; any thread. verify_update_executable blocks up to its limit, so
// it runs on the download worker, never on the GUI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace maelstrand::update {

// A failure of the update whose text is shown to the user as it is.
class UpdateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using ProcessId = std::int64_t;

inline constexpr std::chrono::seconds SELF_TEST_LIMIT{30};

// Runs `path --self-test` with its output discarded and no console window, waiting at most
// `limit`. Fails with "Downloaded update could not start: ..." when it cannot be started or
// does not end in time (it is then killed), and with "Downloaded update failed its startup
// self-test." when it ends with another status than 0.
void verify_update_executable(const std::filesystem::path& path,
                              std::chrono::milliseconds limit = SELF_TEST_LIMIT);

// Starts `program` with `args` in a session of its own, with no console window and its
// standard streams on the null device, so that it outlives this process; does not wait for it.
// Fails with UpdateError naming the program.
ProcessId start_detached(const std::filesystem::path& program,
                         const std::vector<std::string>& args);

// The running executable with links resolved (which may name a file that no longer exists).
std::filesystem::path current_executable_path();
ProcessId current_process_id();

#ifndef _WIN32
// The first executable file called `name` in the folders of PATH; empty when there is none.
std::filesystem::path find_program(const std::string& name);
#endif

}  // namespace maelstrand::update
