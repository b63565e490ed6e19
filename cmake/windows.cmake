# What the Windows build takes from outside the toolchain.
#
# The header-only libraries (JSON, Asio, the command-line parser) are the build machine's own
# Debian packages: only their folders are put on the include path, never the whole system
# include folder with the C library of the build machine. GoogleTest is built from Debian's
# googletest source package with the cross compiler.
set(MAELSTRAND_HOST_INCLUDE_DIR "/usr/include" CACHE PATH
    "Folder of the build machine's header-only libraries (nlohmann, boost, CLI)")
set(MAELSTRAND_GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest sources to build with the cross compiler")

set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
foreach(_folder nlohmann boost CLI)
  if(NOT EXISTS ${MAELSTRAND_HOST_INCLUDE_DIR}/${_folder})
    message(FATAL_ERROR "${MAELSTRAND_HOST_INCLUDE_DIR}/${_folder} is missing: install the "
                        "header-only packages of scripts/packages.txt")
  endif()
  file(CREATE_LINK ${MAELSTRAND_HOST_INCLUDE_DIR}/${_folder} ${_host_headers}/${_folder} SYMBOLIC)
endforeach()

add_library(maelstrand_host_headers INTERFACE)
target_include_directories(maelstrand_host_headers SYSTEM INTERFACE ${_host_headers})
add_library(nlohmann_json::nlohmann_json ALIAS maelstrand_host_headers)
add_library(CLI11::CLI11 ALIAS maelstrand_host_headers)

# Asio over Winsock, on its select-based reactor: with I/O completion ports, Asio waits for a
# socket to become readable with a zero-byte receive, which a listening socket refuses, so the
# direct path could not wait for a connection. GCC 12's <utility> is not pulled in by Boost
# 1.74's Asio headers, which use std::exchange, so those who use Asio get it included first.
add_library(maelstrand_asio INTERFACE)
target_link_libraries(maelstrand_asio INTERFACE maelstrand_host_headers ws2_32 mswsock)
target_compile_definitions(maelstrand_asio INTERFACE _WIN32_WINNT=0x0A00 BOOST_ASIO_DISABLE_IOCP)
target_compile_options(maelstrand_asio INTERFACE -include utility)
add_library(Boost::boost ALIAS maelstrand_asio)
add_library(Boost::headers ALIAS maelstrand_asio)

find_package(Threads REQUIRED)

if(MAELSTRAND_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${MAELSTRAND_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest's own build names its targets GTest::gtest, GTest::gtest_main and GTest::gmock.
endif()
