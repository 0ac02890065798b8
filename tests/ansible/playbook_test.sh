#!/usr/bin/env bash
# contrib/ansible/reimage.yml and its vm_reimage module against a stand-in for the tool on local
# "hosts". A check run: every run gets --check, passes or stops as a real one would, and nothing
# reports a change. A real run: each host's domains run one after another and the hosts side by
# side; the answers reach the tool as options and the password on standard input; the module
# reports changed, failed, rc and the tool's reason (or, without one, its last lines; without an
# end line, that the tool was killed), and a failure stops its host while the others go on; each
# run's output is recorded; the fleet summary lists every host and domain. A run by batches stops
# after the first failing batch and still sums up. The password shows nowhere, and the tool's
# record is gone after each run.
# Usage: playbook_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d /tmp/vm-reimage-ansible-XXXXXX)
passed=0
finish() {
    if [ "$passed" = 1 ]; then rm -rf "$dir"; else echo "files kept for inspection: $dir" >&2; fi
}
trap finish EXIT
trap 'exit 130' INT TERM HUP
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# shellcheck source=tests/ansible/ansible_run.sh
source "$here/ansible_run.sh"
password=$(openssl rand -hex 16)
ansible_setup "$dir/ansible" "$password"

# inventory NAME HOST... : an inventory of local hosts; each HOST is "name|domains|more vars".
# Every host has its own directory, where the stand-in (started through a link there) records.
inventory() {
    local name=$1 host entry domains more
    shift
    {
        cat <<EOF
all:
  vars:
    ansible_connection: local
    ansible_python_interpreter: "{{ ansible_playbook_python }}"
    reimage_ftp_user: fleet
    reimage_output_dir: $dir/$name/records
  hosts:
EOF
        for entry; do
            IFS='|' read -r host domains more <<<"$entry"
            mkdir -p "$dir/$name/$host"
            ln -s "$here/fake-vm-reimage" "$dir/$name/$host/vm-reimage"
            printf '    %s:\n      reimage_executable: %s\n      reimage_domains: %s\n' \
                "$host" "$dir/$name/$host/vm-reimage" "$domains"
            [ -z "$more" ] || printf '      %s\n' "$more"
        done
    } >"$dir/$name.yml"
}
fleet=(
    # A name that a shell, or a careless expansion, would change.
    # shellcheck disable=SC2016
    'kvm-a|[[ok-a1, t1.qcow2], [ok-a2, "~t2$HOME.qcow2"]]|vm_reimage_rate_limit: 20M'
    'kvm-b|[[ok-b1, t1.qcow2], [ok-b2, t1.qcow2]]|reimage_download_first: true'
    'kvm-c|[[red-c1, t3.qcow2], [ok-c2, t1.qcow2]]'
    'kvm-d|[[refused-d1, t1.qcow2], [ok-d2, t1.qcow2]]'
    'kvm-e|[[killed-e1, t1.qcow2], [ok-e2, t1.qcow2]]'
)

# expect_lines WHAT GOT WANT: the lines GOT are the lines WANT, in order.
expect_lines() {
    [ "$2" = "$3" ] || fail "$1: got
$2
expected
$3
$(diff <(echo "$3") <(echo "$2") || true)"
}
tab=$'\t'
refused_msg='vm-reimage ended with exit status 1 (stopped_before_shutdown): Failed to connect or login: Login Faild; 530 Login authentication failed'
killed_msg='vm-reimage was killed by signal 9 and its run record has no end line'
red_reason='模板文件的 MD5 值不一致，下载失败！'

# The record file of every run was in a directory of its own that only its owner could enter, and
# is gone; nothing of the module is left in Ansible's temporary directory.
expect_records_gone() {
    local path mode
    while read -r path mode; do
        [ "$mode" = 700 ] || fail "$1: the record $path was in a directory of mode $mode"
        [ ! -e "$path" ] && [ ! -e "$(dirname "$path")" ] || fail "$1: the record $path was left behind"
    done < <(cat "$dir/$1"/kvm-*/record-paths)
    [ -z "$(ls -A "$ANSIBLE_DIR/tmp")" ] || fail "$1: left in Ansible's temporary directory: $(ls -A "$ANSIBLE_DIR/tmp")"
}

# --- The check: --check on every run; the checks that pass change nothing, the stops are failures.
inventory check "${fleet[@]}"
ansible_run check "$dir/check.yml" --forks 5 --check
[ "$status" = 2 ] || fail "check: exit status $status, expected 2; $(tail -n 20 "$ANSIBLE_DIR/check.out")"
[ "$(cat "$dir"/check/kvm-*/cmdlines | grep -c -- ' --check ')" = 7 ] ||
    fail "check: not every run had --check: $(cat "$dir"/check/kvm-*/cmdlines)"
expect_lines "check: the module's results" "$(ansible_results check | sort)" "\
kvm-a${tab}ok-a1${tab}false${tab}false${tab}0${tab}check passed: ok-a1 would be re-imaged with t1.qcow2
kvm-a${tab}ok-a2${tab}false${tab}false${tab}0${tab}check passed: ok-a2 would be re-imaged with ~t2\$HOME.qcow2
kvm-b${tab}ok-b1${tab}false${tab}false${tab}0${tab}check passed: ok-b1 would be re-imaged with t1.qcow2
kvm-b${tab}ok-b2${tab}false${tab}false${tab}0${tab}check passed: ok-b2 would be re-imaged with t1.qcow2
kvm-c${tab}red-c1${tab}false${tab}true${tab}1${tab}$red_reason
kvm-d${tab}refused-d1${tab}false${tab}true${tab}1${tab}$refused_msg
kvm-e${tab}killed-e1${tab}false${tab}true${tab}-9${tab}$killed_msg"
expect_lines "check: the summary" "$(ansible_summary check)" "\
kvm-a ok-a1: checked
kvm-a ok-a2: checked
kvm-b ok-b1: checked
kvm-b ok-b2: checked
kvm-c red-c1: stopped_before_shutdown: $red_reason
kvm-c ok-c2: not run
kvm-d refused-d1: stopped_before_shutdown: $refused_msg
kvm-d ok-d2: not run
kvm-e killed-e1: no_result: $killed_msg
kvm-e ok-e2: not run"
# A check's transcript is recorded as a run's is.
grep -aqF '检查通过：虚拟机 ok-a2 可以重装。' "$dir/check/records/kvm-a/ok-a2.log" || fail "check: ok-a2's transcript was not recorded"
expect_records_gone check
ansible_expect_no_secret check "$dir"/check/records/*/*.log "$dir"/check/kvm-?/{cmdlines,environ}

# --- The real run.
inventory fleet "${fleet[@]}"
ansible_run fleet "$dir/fleet.yml" --forks 5
out=$ANSIBLE_DIR/fleet.out
# 2: some hosts failed.
[ "$status" = 2 ] || fail "ansible-playbook: exit status $status, expected 2; $(tail -n 20 "$out")"

# The runs each host made, in order, and that each ended before the next began; a failed run
# stops its host: nothing after it.
runs_of() { awk '{ print $2, $3 }' "$dir/fleet/$1/runs" | paste -sd' '; }
for expected in "kvm-a:start ok-a1 end ok-a1 start ok-a2 end ok-a2" "kvm-b:start ok-b1 end ok-b1 start ok-b2 end ok-b2" \
    "kvm-c:start red-c1 end red-c1" "kvm-d:start refused-d1 end refused-d1" "kvm-e:start killed-e1 end killed-e1"; do
    [ "$(runs_of "${expected%%:*}")" = "${expected#*:}" ] || fail "${expected%%:*} ran: $(runs_of "${expected%%:*}")"
done
# The hosts ran side by side: kvm-a's first run overlaps kvm-b's.
time_of() { awk -v w="$2 $3" '$2 " " $3 == w { print $1 }' "$dir/fleet/$1/runs"; }
awk -v a0="$(time_of kvm-a start ok-a1)" -v a1="$(time_of kvm-a end ok-a1)" \
    -v b0="$(time_of kvm-b start ok-b1)" -v b1="$(time_of kvm-b end ok-b1)" 'BEGIN { exit !(a0 < b1 && b0 < a1) }' ||
    fail "kvm-a and kvm-b did not run side by side: $(cat "$dir/fleet/kvm-a/runs" "$dir/fleet/kvm-b/runs")"

# The answers arrived, the password intact.
secret_md5=$(printf '%s' "$password" | md5sum | cut -d' ' -f1)
expect_lines "kvm-a's answers" "$(cat "$dir/fleet/kvm-a/answers")" "ok-a1 t1.qcow2 fleet $secret_md5
ok-a2 ~t2\$HOME.qcow2 fleet $secret_md5"
# The download-first choice and the rate limit reach the tool's command line, on the hosts that
# make them only.
[ "$(grep -c -- ' --download-first ' "$dir/fleet/kvm-b/cmdlines")" = 2 ] || fail "kvm-b's command lines: $(cat "$dir/fleet/kvm-b/cmdlines")"
[ "$(grep -c -- ' --limit-rate 20M ' "$dir/fleet/kvm-a/cmdlines")" = 2 ] || fail "kvm-a's command lines: $(cat "$dir/fleet/kvm-a/cmdlines")"
! grep -q -- '--download-first\|--check' "$dir/fleet/kvm-a/cmdlines" || fail "kvm-a's command lines: $(cat "$dir/fleet/kvm-a/cmdlines")"
! grep -q -- --limit-rate "$dir/fleet/kvm-b/cmdlines" || fail "kvm-b's command lines: $(cat "$dir/fleet/kvm-b/cmdlines")"

expect_lines "the module's results" "$(ansible_results fleet | sort)" "\
kvm-a${tab}ok-a1${tab}true${tab}false${tab}0${tab}ok-a1 re-imaged with t1.qcow2
kvm-a${tab}ok-a2${tab}true${tab}false${tab}0${tab}ok-a2 re-imaged with ~t2\$HOME.qcow2
kvm-b${tab}ok-b1${tab}true${tab}false${tab}0${tab}ok-b1 re-imaged with t1.qcow2
kvm-b${tab}ok-b2${tab}true${tab}false${tab}0${tab}ok-b2 re-imaged with t1.qcow2
kvm-c${tab}red-c1${tab}false${tab}true${tab}1${tab}$red_reason
kvm-d${tab}refused-d1${tab}false${tab}true${tab}1${tab}$refused_msg
kvm-e${tab}killed-e1${tab}false${tab}true${tab}-9${tab}$killed_msg"
expect_lines "the summary" "$(ansible_summary fleet)" "\
kvm-a ok-a1: reimaged, downtime 12.5 s
kvm-a ok-a2: reimaged, downtime 12.5 s
kvm-b ok-b1: reimaged, downtime 12.5 s
kvm-b ok-b2: reimaged, downtime 12.5 s
kvm-c red-c1: stopped_before_shutdown: $red_reason
kvm-c ok-c2: not run
kvm-d refused-d1: stopped_before_shutdown: $refused_msg
kvm-d ok-d2: not run
kvm-e killed-e1: no_result: $killed_msg
kvm-e ok-e2: not run"
grep -aq "kvm-a *: ok=[0-9]* *changed=[0-9]* *unreachable=0 *failed=0" "$out" || fail "kvm-a did not end well: $(tail -n 8 "$out")"
grep -aq "kvm-c *: .*failed=1" "$out" || fail "kvm-c's play did not fail: $(tail -n 8 "$out")"

# Each run's whole output is recorded, colour codes and standard error included; nothing for the
# runs that never happened.
records=$dir/fleet/records
for run in kvm-a/ok-a1 kvm-a/ok-a2 kvm-b/ok-b1 kvm-b/ok-b2 kvm-c/red-c1 kvm-d/refused-d1 kvm-e/killed-e1; do
    [ -f "$records/$run.log" ] || fail "no record of $run"
done
grep -aqF $'\e[31m10. 请手动删除虚拟机 ok-a2 的原始磁盘文件' "$records/kvm-a/ok-a2.log" || fail "ok-a2's record lacks its red line"
expect_lines "refused-d1's record" "$(cat -v "$records/kvm-d/refused-d1.log")" "Failed to connect or login: Login Faild
530 Login authentication failed"
[ ! -e "$records/kvm-c/ok-c2.log" ] && [ ! -e "$records/kvm-d/ok-d2.log" ] || fail "a run after a failure was recorded"
expect_records_gone fleet
ansible_expect_no_secret fleet "$records"/*/*.log "$dir"/fleet/kvm-?/{cmdlines,environ}

# --- By batches of one host, the run ending after a batch with a failure: the third host never
# runs, and the failing batch still prints the summary, the host not reached in it.
inventory batches 'kvm-a|[[ok-s1, t1.qcow2]]|reimage_throttle: 1' 'kvm-b|[[red-s2, t1.qcow2]]' 'kvm-c|[[ok-s3, t1.qcow2]]'
ansible_run batches "$dir/batches.yml" -e reimage_serial=1 -e reimage_max_fail_percentage=0
[ "$status" = 2 ] || fail "batches: exit status $status, expected 2; $(tail -n 20 "$ANSIBLE_DIR/batches.out")"
[ ! -e "$dir/batches/kvm-c/runs" ] || fail "batches: the host after the failing batch ran"
expect_lines "batches: the summary" "$(ansible_summary batches)" "\
kvm-a ok-s1: reimaged, downtime 12.5 s
kvm-b red-s2: stopped_before_shutdown: $red_reason
kvm-c ok-s3: not run"
ansible_expect_no_secret batches "$dir"/batches/records/*/*.log "$dir"/batches/kvm-?/{cmdlines,environ}
# --- The module on its own, as Ansible starts it, for what the playbook never gives it.
mkdir -p "$dir/module/kvm-m" && ln -s "$here/fake-vm-reimage" "$dir/module/kvm-m/vm-reimage"
# The interpreter Ansible itself runs on, where its module_utils are.
ansible_python=$(sed -n '1s/^#! *//p' "$(command -v ansible-playbook)")
# module_case ARGS FAILED RC MSG: the module, with ARGS (JSON members) after its common ones,
# reports FAILED, RC and MSG, and nothing of the password.
module_case() {
    local out
    (umask 077 && printf '{"ANSIBLE_MODULE_ARGS": {"domain": "ok-m1", "template": "t1.qcow2", "ftp_user": "fleet", "ftp_password": "%s", "executable": "%s", %s}}\n' \
        "$password" "$dir/module/kvm-m/vm-reimage" "$1" >"$dir/module/args.json")
    out=$(cd "$dir/module" && $ansible_python "$ANSIBLE_REPO/contrib/ansible/library/vm_reimage.py" args.json) || true
    ! grep -qFf "$ANSIBLE_DIR/secret.pattern" <<<"$out" || fail "module with $1: the password is in its result"
    expect_lines "module with $1" "$(python3 -c 'import json, sys; r = json.loads(sys.stdin.read()); print(r.get("failed", False), r.get("rc"), r["msg"], sep="\t")' <<<"$out")" \
        "$2${tab}$3${tab}$4"
}
module_case '"config": "/etc/vm-reimage/other.toml"' False 0 "ok-m1 re-imaged with t1.qcow2"
[ "$(cat "$dir/module/kvm-m/configs")" = /etc/vm-reimage/other.toml ] || fail "module: -c did not reach the tool"
module_case '"rate_limit": "fast"' True 2 "vm-reimage ended with exit status 2 and its run record has no end line: vm-reimage: --limit-rate: not a rate: fast"
module_case '"ftp_password": "two\nlines"' True None "ftp_password holds a line break or a NUL"
module_case '"executable": "/nonexistent/vm-reimage"' True None "/nonexistent/vm-reimage is not an executable file"

passed=1
echo "playbook: passed"
