// The client's version and the platform name it reports to the account service.
#pragma once

#include <string_view>

namespace maelstrand {

inline constexpr std::string_view APP_VERSION = "0.3.11";
inline constexpr std::string_view APP_PLATFORM = "windows";

}  // namespace maelstrand
