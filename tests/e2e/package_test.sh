#!/usr/bin/env bash
# Builds the Debian package from a finished build, installs it with dpkg, and runs the installed
# tool with a settings file that is not there: it must refuse with a message naming the file.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
installed_before=$(dpkg-query -W -f='${Status}' vm-reimage 2>/dev/null | grep -c "install ok installed" || true)
cleanup() {
    # Leave the machine as it was found: remove the package unless it was there before.
    if [ "$installed_before" = 0 ]; then dpkg --purge vm-reimage >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack could not build the package"; }
deb=$(ls "$work"/vm-reimage_*.deb)

# Every shared library the programs load must come from a package the package depends on.
depends=$(dpkg-deb -f "$deb" Depends)
programs=("$build/vm-reimage")
[ -e "$build/vm-reimage-service" ] && programs+=("$build/vm-reimage-service")
for program in "${programs[@]}"; do
    for soname in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        path=$(ldconfig -p | awk -v n="$soname" '$1 == n { print $NF; exit }')
        owner=$( (dpkg -S "$path" || dpkg -S "$(readlink -f "$path")") 2>/dev/null | head -n1 | cut -d: -f1)
        [ -n "$owner" ] || fail "no package owns $soname ($path)"
        [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
            fail "$(basename "$program") needs $soname from $owner, but Depends is: $depends"
    done
done

dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg could not install the package"; }
for program in "${programs[@]}"; do
    file=/usr/sbin/$(basename "$program")
    [ -x "$file" ] || fail "the package did not install $file"
done
for file in /usr/share/man/man8/vm-reimage.8.gz /usr/share/man/man8/vm-reimage-service.8.gz; do
    [ -e "$file" ] || fail "the package did not install $file"
done

if [ -e "$build/vm-reimage-service" ]; then
    unit=/usr/lib/systemd/system/vm-reimage-service.service
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    [ "$exec_start" = /usr/sbin/vm-reimage-service ] || fail "$unit starts '$exec_start'"
    user=$(sed -n 's/^User=//p' "$unit")
    getent passwd "$user" >/dev/null || fail "the unit's user $user was not created"
fi

missing=$work/no-such-dir/config.toml
set +e
VM_REIMAGE_CONFIG=$missing /usr/sbin/vm-reimage </dev/null >"$work/out" 2>"$work/err"
status=$?
set -e
[ "$status" = 1 ] || fail "exit status $status, expected 1"
grep -qF "$missing" "$work/err" || fail "the error does not name $missing: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "nothing should be asked without settings, but got: $(cat "$work/out")"
echo "package installs; the installed tool says: $(cat "$work/err")"
