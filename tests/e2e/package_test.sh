#!/usr/bin/env bash
# Builds the two Debian packages from a finished build and checks them as a packager and an
# operator meet them: lintian finds no error or warning; each package depends on what its own
# program links and on nothing of the other's; each installs, removes and purges leaving nothing
# behind; the service's unit is enabled only when its settings are in place.
#
# The packages are installed into a private copy-on-write view of this machine: an overlay over /
# whose writable layer lives in a tmpfs of a mount namespace of this script's own. The machine
# itself is never written to, however the script ends, and everything a package did is visible
# in that layer. The view has its own /run, so no systemd is reachable from inside it and nothing
# installed there is started.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

if [ "${1:-}" != --in-own-namespace ]; then
    [ "$(id -u)" = 0 ] || { echo "FAIL: needs root for dpkg and the mount namespace" >&2; exit 1; }
    exec unshare --mount --propagation private -- "$0" --in-own-namespace "$@"
fi
shift
source_dir=$1
build=$2

work=$(mktemp -d)
ns=$work/ns
cleanup() {
    # Unmount before removing anything: the view's lower layer is the machine's own /.
    if mountpoint -q "$ns" && ! umount -R "$ns"; then
        echo "cannot unmount $ns, leaving $work in place" >&2
        return
    fi
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack could not build the packages"; }
tool_deb=$(echo "$work"/debs/vm-reimage_*.deb)
service_deb=$(echo "$work"/debs/vm-reimage-service_*.deb)
[ -f "$tool_deb" ] && [ -f "$service_deb" ] || fail "cpack made: $(ls "$work/debs")"

# --- What lintian and the control fields say ----------------------------------------------------

for deb in "$tool_deb" "$service_deb"; do
    lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
        fail "lintian on $(basename "$deb"):"$'\n'"$(grep -v 'root privileges' "$work/lintian.log")"
done

# A dependency list as one package name a line, alternatives included.
depends_of() { dpkg-deb -f "$1" Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/[[:space:]]//g; /^$/d'; }
# Every shared library a program loads must come from a package its own package depends on.
check_libraries_in_depends() {
    local program=$1 deb=$2 soname path owner
    for soname in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        # Both read to the end: a reader that stops early kills the writer with SIGPIPE.
        path=$(ldconfig -p | awk -v n="$soname" '$1 == n && !path { path = $NF } END { print path }')
        owner=$( (dpkg -S "$path" || dpkg -S "$(readlink -f "$path")") 2>/dev/null | awk -F: 'NR == 1 { print $1 }')
        [ -n "$owner" ] || fail "no package owns $soname ($path)"
        depends_of "$deb" | grep -x "$owner" >/dev/null ||
            fail "$(basename "$program") needs $soname from $owner, but $(basename "$deb") does not depend on it"
    done
}
check_libraries_in_depends "$build/vm-reimage" "$tool_deb"
check_libraries_in_depends "$build/vm-reimage-service" "$service_deb"
for tool_needs in libvirt-clients net-tools iproute2; do
    depends_of "$tool_deb" | grep -x "$tool_needs" >/dev/null || fail "vm-reimage does not depend on $tool_needs"
done

# Everything installing the service would bring in, followed through every level of Depends.
apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances $(depends_of "$service_deb") >"$work/closure" 2>"$work/closure.err" ||
    fail "apt-cache cannot follow the service's dependencies: $(cat "$work/closure.err")"
pulled=$(grep -v '^ ' "$work/closure" | tr -d '<>' | grep -E '^(libvirt|virt)' || true)
[ -z "$pulled" ] || fail "installing vm-reimage-service would pull in: $(echo $pulled)"

# The tool brings no maintainer script (so no account) and no unit; the two can be installed
# side by side.
tool_files=$(dpkg-deb -c "$tool_deb" | awk '{ print $NF }')
service_files=$(dpkg-deb -c "$service_deb" | awk '{ print $NF }')
scripts=$(dpkg-deb -I "$tool_deb" | awk '$NF ~ /^(pre|post)(inst|rm)$/ { print $NF }')
[ -z "$scripts" ] || fail "vm-reimage has maintainer scripts: $scripts"
! grep -E '/systemd/|^\./etc/' <<<"$tool_files" || fail "vm-reimage ships the files above"
! grep -E '^\./etc/' <<<"$service_files" || fail "vm-reimage-service ships the files above in /etc"
shared=$(comm -12 <(grep -v '/$' <<<"$tool_files" | sort) <(grep -v '/$' <<<"$service_files" | sort))
[ -z "$shared" ] || fail "both packages ship: $shared"

# --- The private view of this machine -----------------------------------------------------------

mkdir "$ns"
mount -t tmpfs -o mode=0700 vm-reimage-package-test "$ns"
upper=$ns/upper
root=$ns/root
mkdir "$upper" "$ns/overlay-work" "$root"
mount -t overlay vm-reimage-package-test -o "lowerdir=/,upperdir=$upper,workdir=$ns/overlay-work" "$root"
mount -t proc proc "$root/proc"
for dir in run tmp dev; do mount -t tmpfs "$dir" "$root/$dir"; done
for device in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9; do
    IFS=: read -r name major minor <<<"$device"
    mknod -m 666 "$root/dev/$name" c "$major" "$minor"
done
cp "$tool_deb" "$service_deb" "$root/tmp/"
in_view() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C "$@"; }

# Belt and braces beside the private /run: packaged daemons must not start inside the view.
made_policy=
if [ ! -e "$root/usr/sbin/policy-rc.d" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    made_policy=/usr/sbin/policy-rc.d
fi

# An account of that name left on the machine by an earlier install would make the purge look
# like a change: the view starts without it, and its account files are compared with that start.
account_files=(/etc/passwd /etc/group /etc/shadow /etc/gshadow)
baseline=$ns/baseline
if in_view getent passwd vm-reimage >/dev/null || in_view getent group vm-reimage >/dev/null; then
    echo "this machine has an account vm-reimage already; the view starts without it" >&2
    in_view userdel vm-reimage 2>/dev/null || true
    in_view groupdel vm-reimage 2>/dev/null || true
    for file in "${account_files[@]}"; do
        mkdir -p "$baseline$(dirname "$file")"
        cp -a "$root$file" "$baseline$file"
    done
fi

# What the view changed compared with the machine, less dpkg's own bookkeeping and log, the
# manual page index its trigger rebuilds, and the previous copies the shadow tools keep of the
# account files.
changes() {
    local path layer
    (cd "$upper" && find . -mindepth 1) | sed 's/^\.//' | sort | while read -r path; do
        case $path in
        /var/lib/dpkg/* | /var/log/dpkg.log | /var/cache/man/*) continue ;;
        /etc/passwd- | /etc/group- | /etc/shadow- | /etc/gshadow- | /etc/.pwd.lock | "$made_policy") continue ;;
        esac
        layer=$upper$path
        if [ -f "$baseline$path" ]; then
            cmp -s "$layer" "$baseline$path" || echo "changed $path"
            continue
        fi
        if [ -c "$layer" ] && [ "$(stat -c %t:%T "$layer")" = 0:0 ]; then
            echo "removed $path"
        elif [ ! -e "$path" ] && [ ! -L "$path" ]; then
            echo "added $path"
        elif [ "$(stat -c %F:%a:%u:%g "$layer")" != "$(stat -c %F:%a:%u:%g "$path")" ]; then
            echo "changed type, mode or owner of $path"
        elif [ -L "$layer" ]; then
            [ "$(readlink "$layer")" = "$(readlink "$path")" ] || echo "changed $path"
        elif [ -f "$layer" ]; then
            cmp -s "$layer" "$path" || echo "changed $path"
        fi
    done
}
check_nothing_left() {
    local package=$1 left
    ! in_view dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -v not-installed >/dev/null ||
        fail "dpkg still knows $package after the purge"
    left=$(changes)
    [ -z "$left" ] || fail "after purging $package the machine differs:"$'\n'"$left"
}
dpkg_in_view() {
    in_view dpkg "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg $*"; }
}
check_installed() {
    local file
    for file in "$@"; do [ -e "$root$file" ] || fail "the package did not install $file"; done
}
check_absent() {
    local file
    for file in "$@"; do [ ! -e "$root$file" ] && [ ! -L "$root$file" ] || fail "$file is there"; done
}
# A program started without its settings file stops with a message naming the file.
check_refuses_missing_settings() {
    local program=$1 variable=$2 missing=/tmp/no-such-dir/settings.toml status
    set +e
    in_view env "$variable=$missing" "$program" </dev/null >"$work/out" 2>"$work/err"
    status=$?
    set -e
    [ "$status" != 0 ] || fail "$program ran without settings"
    grep -qF "$missing" "$work/err" || fail "$program does not name $missing: $(cat "$work/err")"
}
[ -z "$(changes)" ] || fail "the view differs from the machine before anything was installed: $(changes)"

# --- The tool ------------------------------------------------------------------------------------

dpkg_in_view -i /tmp/"$(basename "$tool_deb")"
check_installed /usr/sbin/vm-reimage /usr/share/man/man8/vm-reimage.8.gz \
    /usr/share/doc/vm-reimage/copyright /usr/share/doc/vm-reimage/changelog.gz \
    /usr/share/doc/vm-reimage/examples/config.example.toml /usr/share/doc/vm-reimage/record.md
check_absent /usr/sbin/vm-reimage-service /usr/lib/systemd/system/vm-reimage-service.service
! changes | grep '^[a-z ]* /etc/' || fail "installing vm-reimage changed the above in /etc"
check_refuses_missing_settings /usr/sbin/vm-reimage VM_REIMAGE_CONFIG
dpkg_in_view --purge vm-reimage
check_nothing_left vm-reimage

# --- The service, without settings: installed, not enabled ---------------------------------------

unit=/usr/lib/systemd/system/vm-reimage-service.service
wants=/etc/systemd/system/multi-user.target.wants/vm-reimage-service.service
dpkg_in_view -i /tmp/"$(basename "$service_deb")"
check_installed /usr/sbin/vm-reimage-service /usr/share/man/man8/vm-reimage-service.8.gz "$unit" \
    /usr/share/doc/vm-reimage-service/copyright /usr/share/doc/vm-reimage-service/changelog.gz \
    /usr/share/doc/vm-reimage-service/examples/config.service.example.toml
check_absent /usr/sbin/vm-reimage "$wants"
# The unit is the project's own, naming the packaged program.
[ "$(sed -n 's/^ExecStart=//p' "$root$unit")" = /usr/sbin/vm-reimage-service ] ||
    fail "$unit starts $(sed -n 's/^ExecStart=//p' "$root$unit")"
diff <(grep -v '^ExecStart=' "$source_dir/packaging/vm-reimage-service.service") \
    <(grep -v '^ExecStart=' "$root$unit") >&2 || fail "$unit differs from the project's unit"
# Without systemd here, `systemctl start` cannot be shown failing; the service's own tests show
# that it reports readiness only once it listens, and never on a bad setting or a taken port.
[ "$(sed -n 's/^Type=//p' "$root$unit")" = notify ] || fail "$unit does not wait for the service to be ready"
user=$(sed -n 's/^User=//p' "$root$unit")
in_view getent passwd "$user" >/dev/null || fail "the unit's user $user was not created"
state=$(in_view stat -c %U:%G:%a /var/lib/vm-reimage-service)
[ "$state" = "$user:$user:750" ] || fail "the state directory is $state"
check_refuses_missing_settings /usr/sbin/vm-reimage-service VM_REIMAGE_SERVICE_CONFIG
dpkg_in_view --purge vm-reimage-service
check_nothing_left vm-reimage-service

# --- The service, with the operator's settings: enabled; the operator's choices outlast upgrades ---

settings=/etc/vm-reimage/service.toml
mkdir -p "$root/etc/vm-reimage"
echo '# the operator'"'"'s settings' >"$root$settings"
dpkg_in_view -i /tmp/"$(basename "$service_deb")"
# deb-systemd-helper links to /lib/systemd/system, the same directory on a merged-/usr system.
[ "$(in_view readlink -f "$wants")" = "$unit" ] || fail "with $settings in place the unit was not enabled"
dpkg_in_view -i /tmp/"$(basename "$service_deb")" # an upgrade
[ "$(cat "$root$settings")" = "# the operator's settings" ] || fail "the upgrade changed $settings"
[ -L "$root$wants" ] || fail "the upgrade disabled the unit"
rm "$root$wants" # what "systemctl disable" does
dpkg_in_view -i /tmp/"$(basename "$service_deb")"
check_absent "$wants"
dpkg_in_view --remove vm-reimage-service
check_absent /usr/sbin/vm-reimage-service "$unit"
dpkg_in_view --purge vm-reimage-service
check_absent "$wants"
[ -f "$root$settings" ] || fail "the purge removed the operator's $settings"
rm -r "$root/etc/vm-reimage"
check_nothing_left vm-reimage-service

echo "both packages lintian-clean; each installs, removes and purges leaving nothing behind"
