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

# The processes that still use the environment's state directory: named for it (the holder of its
# namespaces, the guest's qemu) or with a file below it open (every daemon's log) or as their
# working directory, the test itself aside. Told by the directory, which is this environment's alone, and not by its
# namespace, whose number the kernel gives to the next namespace made once it has ended.
processes_using() {
    local dir=$1 proc link arg
    for proc in /proc/[0-9]*; do
        case "${proc#/proc/}" in "$$" | "$BASHPID") continue ;; esac
        { while IFS= read -r -d '' arg; do
            if [[ "$arg" == *"$dir" || "$arg" == *"$dir/"* ]]; then
                echo "${proc#/proc/}"
                continue 2
            fi
        done <"$proc/cmdline"; } 2>/dev/null || true
        for link in "$proc/cwd" "$proc"/fd/*; do
            case "$(readlink "$link" 2>/dev/null)" in
            "$dir" | "$dir"/*)
                echo "${proc#/proc/}"
                continue 2
                ;;
            esac
        done
    done
}
