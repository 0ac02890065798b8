#!/usr/bin/env bash
# contrib/ansible/reimage.yml against a stand-in for the tool on four local "hosts": each host's
# domains run one after another and the hosts side by side; the answers reach the tool on standard
# input; a run that ends with status 1 stops its host's play with the status and the tool's line,
# while the other hosts go on; every run's output is recorded; the password shows nowhere.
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

records=$dir/records
host_entry() {
    mkdir -p "$dir/$1"
    printf '    %s:\n      reimage_command: ["%s", "%s"]\n      reimage_domains: %s\n' "$1" "$here/fake-vm-reimage" "$dir/$1" "$2"
    [ -z "${3:-}" ] || printf '      %s\n' "$3"
}
{
    cat <<EOF
all:
  vars:
    ansible_connection: local
    ansible_python_interpreter: "{{ ansible_playbook_python }}"
    reimage_ftp_user: fleet
    reimage_output_dir: $records
  hosts:
EOF
    host_entry kvm-a '[[ok-a1, t1.qcow2], [ok-a2, t2.qcow2]]'
    host_entry kvm-b '[[ok-b1, t1.qcow2], [ok-b2, t1.qcow2]]' 'reimage_download_first: true'
    host_entry kvm-c '[[red-c1, t3.qcow2], [ok-c2, t1.qcow2]]'
    host_entry kvm-d '[[refused-d1, t1.qcow2], [ok-d2, t1.qcow2]]'
} >"$dir/inventory.yml"

ansible_run fleet "$dir/inventory.yml" --forks 4
out=$dir/ansible/fleet.out
# 2: some hosts failed.
[ "$status" = 2 ] || fail "ansible-playbook: exit status $status, expected 2; $(tail -n 20 "$out")"

# The runs each host made, in order, and that each ended before the next began.
runs_of() { awk '{ print $2, $3 }' "$dir/$1/runs" | paste -sd' '; }
[ "$(runs_of kvm-a)" = "start ok-a1 end ok-a1 start ok-a2 end ok-a2" ] || fail "kvm-a ran: $(runs_of kvm-a)"
[ "$(runs_of kvm-b)" = "start ok-b1 end ok-b1 start ok-b2 end ok-b2" ] || fail "kvm-b ran: $(runs_of kvm-b)"
# A failed run stops its host: nothing after it.
[ "$(runs_of kvm-c)" = "start red-c1 end red-c1" ] || fail "kvm-c ran: $(runs_of kvm-c)"
[ "$(runs_of kvm-d)" = "start refused-d1 end refused-d1" ] || fail "kvm-d ran: $(runs_of kvm-d)"
# The hosts ran side by side: kvm-a's first run overlaps kvm-b's.
time_of() { awk -v w="$2 $3" '$2 " " $3 == w { print $1 }' "$dir/$1/runs"; }
awk -v a0="$(time_of kvm-a start ok-a1)" -v a1="$(time_of kvm-a end ok-a1)" \
    -v b0="$(time_of kvm-b start ok-b1)" -v b1="$(time_of kvm-b end ok-b1)" 'BEGIN { exit !(a0 < b1 && b0 < a1) }' ||
    fail "kvm-a and kvm-b did not run side by side: $(cat "$dir/kvm-a/runs" "$dir/kvm-b/runs")"

# The four answers arrived on standard input, in order, the password intact.
secret_md5=$(printf '%s' "$password" | md5sum | cut -d' ' -f1)
[ "$(cat "$dir/kvm-a/answers")" = "ok-a1 t1.qcow2 fleet $secret_md5
ok-a2 t2.qcow2 fleet $secret_md5" ] || fail "kvm-a's answers: $(cat "$dir/kvm-a/answers")"

# The download-first choice reaches the tool's command line, on the hosts that make it only.
[ "$(grep -c -- ' --download-first $' "$dir/kvm-b/cmdlines")" = 2 ] || fail "kvm-b's command lines: $(cat "$dir/kvm-b/cmdlines")"
! grep -q -- --download-first "$dir/kvm-a/cmdlines" || fail "kvm-a's command lines: $(cat "$dir/kvm-a/cmdlines")"

# The failures name the status and the tool's line, without colour codes.
expect_failure() {
    local got
    got=$(ansible_failure_of "$1" fleet)
    [ "$got" = "vm-reimage for $1 ended with exit status 1: $2 (output in $records/$3/$1.log)" ] ||
        fail "$1: the failure reads: $(cat -v <<<"$got")"
}
expect_failure red-c1 "退出程序。" kvm-c
expect_failure refused-d1 "Failed to connect or login: Login Faild; 530 Login authentication failed" kvm-d
grep -aq "kvm-a *: ok=[0-9]* *changed=[0-9]* *unreachable=0 *failed=0" "$out" || fail "kvm-a did not end well: $(tail -n 8 "$out")"
grep -aq "kvm-c *: .*failed=1" "$out" || fail "kvm-c's play did not fail: $(tail -n 8 "$out")"

# Each run's whole output is recorded, colour codes and standard error included; nothing for the
# runs that never happened.
for run in kvm-a/ok-a1 kvm-a/ok-a2 kvm-b/ok-b1 kvm-b/ok-b2 kvm-c/red-c1 kvm-d/refused-d1; do
    [ -f "$records/$run.log" ] || fail "no record of $run"
done
grep -aqF $'\e[31m10. 请手动删除虚拟机 ok-a2 的原始磁盘文件' "$records/kvm-a/ok-a2.log" || fail "ok-a2's record lacks its red line"
[ "$(tail -n 3 "$records/kvm-d/refused-d1.log")" = "Failed to connect or login: Login Faild
Press Enter to exit.
530 Login authentication failed" ] || fail "refused-d1's record: $(cat -v "$records/kvm-d/refused-d1.log")"
[ ! -e "$records/kvm-c/ok-c2.log" ] && [ ! -e "$records/kvm-d/ok-d2.log" ] || fail "a run after a failure was recorded"

ansible_expect_no_secret fleet "$records"/*/*.log "$dir"/kvm-?/cmdlines
passed=1
echo "playbook: passed"
