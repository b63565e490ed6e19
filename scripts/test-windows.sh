#!/usr/bin/env bash
# Runs the Windows test programs of WINDOWS_BUILD under Wine, then the cross-platform run in
# which the Windows client under Wine meets the Linux client and relay of LINUX_BUILD.
# Wine keeps a prefix of its own inside WINDOWS_BUILD, so nothing of the user's Wine is touched.
# Usage: scripts/test-windows.sh WINDOWS_BUILD LINUX_BUILD [ctest arguments...]
set -euo pipefail
windows_build="$(cd "${1:?windows build folder}" && pwd)"
linux_build="$(cd "${2:?linux build folder}" && pwd)"
shift 2
export WINEPREFIX="$windows_build/wine-prefix"
export WINEDEBUG=-all
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "Preparing the Wine prefix in $WINEPREFIX"
  timeout 300 wineboot --init >/dev/null 2>&1
fi
(cd "$windows_build" && ctest "$@")
cli="$windows_build/cli/maelstrand.exe"
if [[ -x "$linux_build/tests/test_windows_interop" && -f "$cli" ]]; then
  MAELSTRAND_WINDOWS_CLI="$cli" MAELSTRAND_WINE="$(command -v wine)" \
    "$linux_build/tests/test_windows_interop"
fi
