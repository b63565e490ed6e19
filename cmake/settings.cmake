# Build settings shared by every target of the project: link to maelstrand_settings.
add_library(maelstrand_settings INTERFACE)
target_compile_options(maelstrand_settings INTERFACE -Wall -Wextra -Wpedantic)
target_include_directories(maelstrand_settings INTERFACE ${PROJECT_SOURCE_DIR})
if(MAELSTRAND_WERROR)
  target_compile_options(maelstrand_settings INTERFACE -Werror)
endif()

if(MAELSTRAND_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(MAELSTRAND_SANITIZE STREQUAL "thread")
  # Asio's headers use std::atomic_thread_fence, which GCC warns about under TSan (-Wtsan);
  # the warning is about the library, not our code, and would fail -Werror builds.
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(maelstrand_settings INTERFACE -Wno-tsan)
  endif()
elseif(NOT MAELSTRAND_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown MAELSTRAND_SANITIZE value: ${MAELSTRAND_SANITIZE}")
endif()
if(DEFINED _san)
  target_compile_options(maelstrand_settings INTERFACE ${_san})
  target_link_options(maelstrand_settings INTERFACE ${_san})
endif()
