#include "tests/support/proc_status.h"

#include <fstream>
#include <string>

namespace maelstrand::test {

long peak_resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

bool reset_peak_resident(pid_t pid) {
    // "5" resets the peak resident size alone, leaving the page flags of the other values be.
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace maelstrand::test
