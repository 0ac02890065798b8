#!/usr/bin/env bash
# The environment's stop ends its own processes and no one else's, also when what it recorded has
# since come to name other programs: the number of its network namespace, given by the kernel to
# the next namespace made once it has ended, and a daemon's pid, taken after a reboot by the
# host's own daemon of that name. Each case records its run/ files as such a leftover would, and
# stands in for the other programs with processes of its own in namespaces of their own.
# Usage: env_stop_test.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
ENV_STATE=/var/tmp/vm-reimage-e2e-env-stop-$$
# shellcheck source=scripts/demo-env
source "$repo/scripts/demo-env"

others=()
finish() {
    env_stop
    if [ "${#others[@]}" != 0 ]; then
        { kill -KILL "${others[@]}" && wait "${others[@]}"; } 2>/dev/null || true
    fi
    rm -rf "$ENV_STATE"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

runs() { [ "$(tr '\0' '\n' 2>/dev/null <"/proc/$1/cmdline" | head -n1)" = "$2" ]; }

# Another program: a process named $1 in a network namespace of its own, once it is there; its pid
# in $started. (Not printed: a pid taken from a subshell would not reach the list finish() ends.)
started=""
another_program() {
    # shellcheck disable=SC2016 # $0 is the inner shell's: the name it gives sleep
    setsid unshare --net -- bash -c 'exec -a "$0" sleep infinity' "$1" </dev/null >/dev/null 2>&1 &
    started=$!
    others+=("$started")
    until [ "$(readlink "/proc/$started/ns/net")" != "$(readlink /proc/self/ns/net)" ] && runs "$started" "$1"; do
        kill -0 "$started" 2>/dev/null || fail "could not start $1 in a namespace of its own"
        sleep 0.05
    done
}

fresh_state() {
    env_stop
    rm -rf "$ENV_STATE"
    env_paths
    mkdir -p "$ENV_RUN" "$ENV_LOGS" "$ENV_OVERLAYS"
    touch "$ENV_STATE/$ENV_MARK"
}

# A pid that no process has: one that has just ended.
ended_pid() {
    sleep 0 &
    local pid=$!
    wait "$pid"
    echo "$pid"
}

# The namespace's number now another program's: the holder has ended, and the number recorded for
# its namespace is the one the other program's namespace has.
fresh_state
another_program vm-reimage-stranger
stranger=$started
ended_pid >"$ENV_RUN/namespace.pid"
readlink "/proc/$stranger/ns/net" >"$ENV_RUN/namespace.net"
env_paths
env_stop 2>/dev/null
runs "$stranger" vm-reimage-stranger || fail "the stop ended a program that took its namespace's number"

# A daemon's pid now the host's daemon of that name, as after a reboot: the holder is gone and the
# pid recorded for libvirtd is that of another libvirtd, in another namespace than the one recorded.
fresh_state
another_program libvirtd
host_daemon=$started
ended_pid >"$ENV_RUN/namespace.pid"
echo "net:[1]" >"$ENV_RUN/namespace.net"
echo "$host_daemon" >"$ENV_RUN/libvirtd.pid"
env_paths
env_stop 2>/dev/null
runs "$host_daemon" libvirtd || fail "the stop ended another libvirtd that took its daemon's pid"

# The environment's own: the holder, a recorded daemon and a process that entered the namespace
# unrecorded all end, and the program beside them does not.
fresh_state
another_program vm-reimage-stranger
stranger=$started
env_start_namespace
daemon=$(env_spawn dnsmasq bash -c 'exec -a dnsmasq sleep infinity')
setsid nsenter -t "$ENV_NS_PID" -m -n -- bash -c 'exec -a vm-reimage-stray sleep infinity' </dev/null >/dev/null 2>&1 &
stray=$!
holder=$ENV_NS_PID
until runs "$daemon" dnsmasq && runs "$stray" vm-reimage-stray &&
    [ "$(readlink "/proc/$stray/ns/net")" = "$(cat "$ENV_RUN/namespace.net")" ]; do
    sleep 0.05
done
env_stop
wait "$stray" 2>/dev/null || true
for pid in "$holder" "$daemon" "$stray"; do
    ! kill -0 "$pid" 2>/dev/null || [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" = Z ] ||
        fail "the stop left the environment's process $pid running: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
done
runs "$stranger" vm-reimage-stranger || fail "the stop ended a program beside the environment"
echo "env stop: passed"
