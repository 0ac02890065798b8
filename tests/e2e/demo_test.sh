#!/usr/bin/env bash
# scripts/demo --answers as an operator runs it, then scripts/demo --clean: the run re-images the
# guest with the template (it shuts down on request, boots the template and is found on the
# network), and afterwards no process of the demo runs and the host is as it was before.
# Usage: demo_test.sh BUILD_DIR (the demo builds into the repository's build/, which must be it)
set -euo pipefail
build=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/../.." && pwd)
[ "$build" = "$repo/build" ] || { echo "SKIP: the demo builds into $repo/build, not $build"; exit 77; }
state=/var/tmp/vm-reimage-e2e-demo-$$
export VM_REIMAGE_DEMO_DIR=$state
out=$state.out
# shellcheck source=tests/e2e/host_snapshot.sh
source "$repo/tests/e2e/host_snapshot.sh"

passed=0
finish() {
    "$repo/scripts/demo" --clean >/dev/null 2>&1 || true
    rm -f "$state.before" "$state.after"
    if [ "$passed" = 1 ]; then rm -f "$out"; else echo "output kept for inspection: $out" >&2; fi
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

host_snapshot >"$state.before"
status=0
"$repo/scripts/demo" --answers </dev/null >"$out" 2>&1 || status=$?
[ "$status" = 0 ] || fail "scripts/demo --answers: exit status $status; its output: $(tail -n 30 "$out" | cat -v)"
grep -aqxF "虚拟机 vps_demo 已成功关闭" "$out" || fail "step 2 did not report the guest shut down"
grep -aqF "虚拟机 vps_demo 的 MAC 地址为：52:54:00:5e:00:01" "$out" || fail "step 9 did not find the guest's MAC address"
[ "$(grep -a 'booted the image' "$state/logs/console.log" | tr -d '\r' | tail -n1)" = \
    'vm-reimage demo guest: booted the image "template"' ] || fail "the guest's console does not end with the template's boot"
left=$(processes_using "$state")
[ -z "$left" ] || fail "processes of the demo still run after it ended: $left"

"$repo/scripts/demo" --clean >/dev/null || fail "scripts/demo --clean failed"
[ ! -e "$state" ] || fail "scripts/demo --clean left $state"
host_snapshot >"$state.after"
diff "$state.before" "$state.after" >&2 || fail "the host changed (before <, after >)"
passed=1
echo "demo: passed"
