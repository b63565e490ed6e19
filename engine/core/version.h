// The client's version and the platform name it reports to the account service. Both come from
// the build (the project version and the platform the build is for), so they are defined once.
#pragma once

#include <string_view>

namespace maelstrand {

inline constexpr std::string_view APP_VERSION = MAELSTRAND_APP_VERSION;
inline constexpr std::string_view APP_PLATFORM = MAELSTRAND_APP_PLATFORM;

}  // namespace maelstrand
