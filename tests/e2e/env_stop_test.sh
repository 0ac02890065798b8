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
scratch=$(mktemp -d /tmp/vm-reimage-env-stop.XXXXXX)
ready=$scratch/ready
mkfifo "$ready"
finish() {
    env_stop
    if [ "${#others[@]}" != 0 ]; then
        { kill -KILL "${others[@]}" && wait "${others[@]}"; } 2>/dev/null || true
    fi
    rm -rf "$ENV_STATE" "$scratch"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A stand-in for a program: it runs as `python3 -c … FIFO NAME`, says so on the fifo once it
# runs (in whatever namespace it was started in, with that command line), and then waits for its
# end. Started where the caller says, the caller reads the fifo to know it is there.
stand_in=(python3 -c 'import signal, sys; open(sys.argv[1], "w").write("running\n"); signal.pause()' "$ready")
runs() { [ "$(tr '\0' '\n' 2>/dev/null <"/proc/$1/cmdline" | tail -n1)" = "$2" ]; }

# Another program: a stand-in named $1 in a network namespace of its own; its pid in $started.
# (Not printed: a pid taken from a subshell would not reach the list finish() ends.)
started=""
another_program() {
    setsid unshare --net -- "${stand_in[@]}" "$1" </dev/null >/dev/null 2>&1 &
    started=$!
    others+=("$started")
    read -r _ <"$ready"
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
    : &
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
daemon=$(env_spawn dnsmasq "${stand_in[@]}" dnsmasq)
read -r _ <"$ready"
setsid nsenter -t "$ENV_NS_PID" -m -n -- "${stand_in[@]}" vm-reimage-stray </dev/null >/dev/null 2>&1 &
stray=$!
read -r _ <"$ready"
holder=$ENV_NS_PID
env_stop
wait "$stray" 2>/dev/null || true
for pid in "$holder" "$daemon" "$stray"; do
    ! kill -0 "$pid" 2>/dev/null || [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" = Z ] ||
        fail "the stop left the environment's process $pid running: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
done
runs "$stranger" vm-reimage-stranger || fail "the stop ended a program beside the environment"
echo "env stop: passed"
