# shellcheck shell=bash
# What of the host the environment must leave as it found it, contents and modes, not times.
host_snapshot() {
    local file
    # Not the account files, nor the host daemon's /run, /var/lib, /var/cache and /var/log
    # directories: on a shared test machine, other tests add accounts and run the host's libvirtd
    # while this runs. The environment's own writes there land in its overlays.
    # A path that is not there (most hosts have no policy-rc.d) is part of the snapshot, not a failure.
    { find /etc/libvirt /usr/sbin/policy-rc.d -printf '%p %y %m %U %G %s\n' 2>&1 || true; } | sort
    for file in /etc/libvirt/* /usr/sbin/policy-rc.d; do
        if [ -f "$file" ]; then md5sum "$file"; fi
    done
    ip -d link show
    ip addr show
    ip route show table all
    ip -6 route show table all
    ip rule show
}
