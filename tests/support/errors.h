// Test support: the message of the exception an action throws, for comparing error texts.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace maelstrand::test {

// The what() text of the std::exception that `action` throws, or "(no error)".
inline std::string error_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

}  // namespace maelstrand::test
