#!/bin/sh
# Builds the Debian packages of a build folder, unpacks them into a throw-away root and checks
# that every file sits where the desktop, man and systemd look, that the units start programs
# the packages hold, as the user the maintainer script creates, and that the programs run from
# the unpacked root.
# Usage: packaging/check_packages.sh BUILD_DIR
set -eu

build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

expect_file() {
    [ -f "$root$1" ] || fail "$1 is missing"
}

# The packages land in "packages" below the folder cpack runs in.
if ! (cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack" >&2
    exit 1
fi

clients=$(ls "$work"/packages/maelstrand-transfer_*.deb 2>/dev/null || true)
services=$(ls "$work"/packages/maelstrand-services_*.deb 2>/dev/null || true)
[ -n "$clients" ] || { echo "FAIL: no maelstrand-transfer package" >&2; exit 1; }
[ -n "$services" ] || { echo "FAIL: no maelstrand-services package" >&2; exit 1; }

root="$work/root"
for deb in $clients $services; do
    dpkg-deb -x "$deb" "$root"
done

# The clients.
expect_file /usr/bin/maelstrand
expect_file /usr/share/man/man1/maelstrand.1.gz
gzip -t "$root/usr/share/man/man1/maelstrand.1.gz" || fail "the man page is no gzip file"
expect_file /usr/share/bash-completion/completions/maelstrand
expect_file /usr/share/zsh/vendor-completions/_maelstrand
if [ -f "$build/client_gui/maelstrand-transfer" ]; then
    expect_file /usr/bin/maelstrand-transfer
    expect_file /usr/share/applications/maelstrand-transfer.desktop
    expect_file /usr/share/icons/hicolor/scalable/apps/maelstrand-transfer.svg
    if command -v desktop-file-validate >/dev/null; then
        desktop-file-validate "$root/usr/share/applications/maelstrand-transfer.desktop" ||
            fail "the desktop entry does not validate"
    fi
    grep -qx 'Exec=maelstrand-transfer' "$root/usr/share/applications/maelstrand-transfer.desktop" ||
        fail "the desktop entry does not start maelstrand-transfer"
    QT_QPA_PLATFORM=offscreen "$root/usr/bin/maelstrand-transfer" --self-test ||
        fail "maelstrand-transfer --self-test failed"
fi
[ -z "$(find "$root" -name maelstrand-development-build)" ] ||
    fail "a development marker was packaged: the installed client would never update"

# The services.
for name in account relay; do
    unit="/lib/systemd/system/maelstrand-$name.service"
    expect_file "$unit"
    expect_file "/etc/default/maelstrand-$name"
    program=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root$unit")
    [ -x "$root$program" ] || fail "$unit starts $program, which the package does not hold"
    grep -qx 'User=maelstrand' "$root$unit" || fail "$unit does not run as maelstrand"
    grep -q "^EnvironmentFile=-/etc/default/maelstrand-$name\$" "$root$unit" ||
        fail "$unit does not read /etc/default/maelstrand-$name"
    grep -q "/var/lib/maelstrand-$name" "$root$unit" || fail "$unit keeps no data in /var/lib"
done

# The cluster's nginx configuration is an example for the operator, enabled by nobody.
cluster_conf=/usr/share/doc/maelstrand-services/examples/nginx/maelstrand-relay-cluster.conf
expect_file "$cluster_conf"
grep -q '^map \$uri \$maelstrand_session' "$root$cluster_conf" ||
    fail "$cluster_conf does not take the session from the path"
[ ! -e "$root/etc/nginx" ] || fail "the package puts files into nginx's own configuration"

control="$work/control"
dpkg-deb -e "$services" "$control"
for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || fail "maelstrand-services has no runnable $script"
    sh -n "$control/$script" || fail "$script is no valid shell script"
done
grep -q 'adduser --system' "$control/postinst" || fail "postinst creates no system user"
grep -qx /etc/default/maelstrand-relay "$control/conffiles" || fail "settings are no conffiles"
dpkg-deb -f "$services" Depends | grep -q adduser || fail "maelstrand-services lacks adduser"

# The programs run from the unpacked root.
for program in maelstrand maelstrand-relay maelstrand-account; do
    if ! "$root/usr/bin/$program" --help >"$work/help" 2>&1; then
        cat "$work/help" >&2
        fail "$program --help failed"
    elif ! grep -q 'Usage' "$work/help"; then
        fail "$program --help printed no usage"
    fi
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "packages: $(basename "$clients") $(basename "$services")"
