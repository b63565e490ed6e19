/*
 * Reads a secret from a named file or else from an environment variable, and trims it either way.
 */
#include "cli/key_source.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "cli/outcome.h"
#include "core/text_util.h"

namespace maelstrand::cli {

std::string read_key(const std::string& file, const char* variable, const std::string& what) {
    if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        std::string content;
        if (in)
            content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.is_open() || in.bad())
            throw CliFailure(EXIT_USAGE, "Could not read the " + what + " " + file + ".");
        // Returned even when empty: a named file rules out the variable, and callers report the
        // missing secret themselves.
        return trim_text(content);
    }
    const char* value = std::getenv(variable);
    // getenv() gives null for an unset variable, from which no string may be built.
    return value ? trim_text(value) : std::string();
}

}  // namespace maelstrand::cli
