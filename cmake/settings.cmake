# Build settings shared by every target of the project: link to maelstrand_settings.
add_library(maelstrand_settings INTERFACE)
target_compile_options(maelstrand_settings INTERFACE -Wall -Wextra -Wpedantic)
# Targets outside the engine include by path from the project root (maelstrand_project_includes);
# the engine layers name only their own folder, so they cannot see a front end.
add_library(maelstrand_project_includes INTERFACE)
target_include_directories(maelstrand_project_includes INTERFACE ${PROJECT_SOURCE_DIR})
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

# Fuzzing: coverage instrumentation and ASan+UBSan (reports abort, so the fuzzer keeps the input)
# for everything the fuzz targets link; each target itself links libFuzzer (fuzz/). -O1 keeps
# the runs fast; assertions stay on.
if(MAELSTRAND_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MAELSTRAND_FUZZ needs clang++ (libFuzzer): configure with CXX=clang++")
  endif()
  if(NOT MAELSTRAND_SANITIZE STREQUAL "")
    message(FATAL_ERROR "MAELSTRAND_FUZZ brings its own sanitizers: leave MAELSTRAND_SANITIZE empty")
  endif()
  target_compile_options(maelstrand_settings INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
    -O1)
  target_link_options(maelstrand_settings INTERFACE -fsanitize=address,undefined)
endif()
