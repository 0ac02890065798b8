#!/usr/bin/env bash
# contrib/ansible/reimage.yml and its vm_reimage module with the real tool against the demo
# environment (scripts/demo-env): Ansible runs on this machine (connection: local) and starts the
# tool through a wrapper that enters the environment's namespaces. A wrong password fails the
# host's play with rc 1 and the tool's line, before anything is touched, and no later domain of
# that host runs; the right one passes the check (--check) with the guest untouched, then
# re-images it, and the fleet summary says so with the downtime. No run shows the password
# anywhere, and the host ends as it began.
# Usage: ansible_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/../.." && pwd)
ENV_STATE=/var/tmp/vm-reimage-e2e-ansible-$$
# shellcheck source=tests/e2e/e2e_env.sh
source "$repo/tests/e2e/e2e_env.sh"
snapshot=/tmp/vm-reimage-e2e-ansible-host-$$

passed=0
finish() {
    env_stop
    rm -f "$snapshot.before" "$snapshot.after"
    if [ "$passed" = 1 ]; then rm -rf "$ENV_STATE"; else echo "state kept for inspection: $ENV_STATE" >&2; fi
}
trap finish EXIT
trap 'exit 130' INT TERM HUP
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# shellcheck source=tests/e2e/host_snapshot.sh
source "$repo/tests/e2e/host_snapshot.sh"
host_snapshot >"$snapshot.before"

env_setup
ORIGINAL_MD5=$(md5sum <"$ENV_DISK" | cut -d' ' -f1)
TEMPLATE_MD5=$(md5sum <"$ENV_TEMPLATE_FILE" | cut -d' ' -f1)
env_wait_guest_up 1 180 || fail "the guest did not boot and take an address: $(cat -v "$ENV_CONSOLE")"

# The tool the module starts: the tool inside the environment's namespaces, with its settings and
# its faster clock; the module's options pass through, and the password on standard input.
wrapper=$ENV_STATE/vm-reimage-in-env
env_tool_argv fast
{
    echo '#!/bin/sh'
    printf 'exec'
    printf ' %q' "${ENV_TOOL_ARGV[@]}"
    echo ' "$@"'
} >"$wrapper"
chmod 0700 "$wrapper"

# shellcheck source=tests/ansible/ansible_run.sh
source "$repo/tests/ansible/ansible_run.sh"
records=$ENV_STATE/records
# inventory NAME PASSWORD DOMAINS: an inventory of one local host; the password of the run goes
# into the vaulted file.
inventory() {
    ansible_setup "$ENV_STATE/ansible-$1" "$2"
    cat >"$ENV_STATE/$1.yml" <<EOF
all:
  hosts:
    kvm-demo:
      ansible_connection: local
      ansible_python_interpreter: "{{ ansible_playbook_python }}"
      reimage_executable: $wrapper
      reimage_ftp_user: $ENV_FTP_USER
      reimage_output_dir: $records
      reimage_domains: $3
EOF
}

# result DOMAIN NAME: the module's result for DOMAIN in the run NAME (changed, failed, rc, msg,
# tab-separated); summary_of DOMAIN NAME: the fleet summary's line for it, after the name.
result() { ansible_results "$2" | awk -F'\t' -v d="$1" '$2 == d { print $3 "\t" $4 "\t" $5 "\t" $6 }'; }
summary_of() { ansible_summary "$2" | sed -n "s/^kvm-demo $1: //p"; }

# A refused login: the host's play fails with the tool's status and line, the domain after it
# never runs, and nothing of the guest changed.
qemu_before=$(env_qemu_pid)
wrong=$(env_random_secret)
inventory refused "$wrong" "[[$ENV_VM, $ENV_TEMPLATE], [vps_never, $ENV_TEMPLATE]]"
ansible_run refused "$ENV_STATE/refused.yml"
[ "$status" = 2 ] || fail "wrong password: ansible-playbook ended with $status, expected 2: $(tail -n 20 "$ANSIBLE_DIR/refused.out")"
failure=$(result "$ENV_VM" refused)
# The reason is the run record's: the server's own refusal, as the tool reported it.
[[ "$failure" == $'false\ttrue\t1\t'*"Login Failed - 530 "* ]] ||
    fail "wrong password: the module's result: $(cat -v <<<"$failure")"
echo "wrong password, as the host's play failed: $failure"
line=$(summary_of "$ENV_VM" refused)
# The result's name for a refused login is the tool's to choose; the line gives it and the reason.
[[ "$line" =~ ^[a-z_]+:\ .*"Login Failed - 530 " ]] ||
    fail "wrong password: the summary says: $(cat -v <<<"$line")"
[ "$(summary_of vps_never refused)" = "not run" ] || fail "wrong password: the summary: $(ansible_summary refused)"
grep -aqF "Failed to connect or login: Login Faild" "$records/kvm-demo/$ENV_VM.log" || fail "wrong password: the run was not recorded"
[ ! -e "$records/kvm-demo/vps_never.log" ] || fail "wrong password: the host went on to its next domain"
[ "$(md5sum <"$ENV_DISK" | cut -d' ' -f1)" = "$ORIGINAL_MD5" ] && [ ! -e "$ENV_DISK.old" ] ||
    fail "wrong password: the guest's image was touched"
[ "$(env_qemu_pid)" = "$qemu_before" ] || fail "wrong password: the guest was restarted"
ansible_expect_no_secret refused "$records/kvm-demo/$ENV_VM.log"

# The right password, in check mode: the check passes, and the guest and its image are as they were.
inventory check "$ENV_FTP_PASSWORD" "[[$ENV_VM, $ENV_TEMPLATE]]"
ansible_run check "$ENV_STATE/check.yml" --check
[ "$status" = 0 ] || fail "check: ansible-playbook ended with $status: $(tail -n 20 "$ANSIBLE_DIR/check.out")"
[ "$(result "$ENV_VM" check)" = $'false\tfalse\t0\tcheck passed: '"$ENV_VM would be re-imaged with $ENV_TEMPLATE" ] ||
    fail "check: the module's result: $(result "$ENV_VM" check)"
[ "$(summary_of "$ENV_VM" check)" = checked ] || fail "check: the summary: $(ansible_summary check)"
[ "$(md5sum <"$ENV_DISK" | cut -d' ' -f1)" = "$ORIGINAL_MD5" ] && [ ! -e "$ENV_DISK.old" ] ||
    fail "check: the guest's image was touched"
[ "$(env_qemu_pid)" = "$qemu_before" ] || fail "check: the guest was restarted"
ansible_expect_no_secret check "$records/kvm-demo/$ENV_VM.log"

# The right password: the guest is re-imaged with the template and boots it.
inventory reimage "$ENV_FTP_PASSWORD" "[[$ENV_VM, $ENV_TEMPLATE]]"
ansible_run reimage "$ENV_STATE/reimage.yml"
record=$records/kvm-demo/$ENV_VM.log
[ "$status" = 0 ] || fail "re-image: ansible-playbook ended with $status: $(tail -n 20 "$ANSIBLE_DIR/reimage.out"; cat -v "$record")"
grep -aq "kvm-demo *: ok=[0-9]* *changed=[1-9][0-9]* *unreachable=0 *failed=0" "$ANSIBLE_DIR/reimage.out" ||
    fail "re-image: the recap does not show a change: $(tail -n 5 "$ANSIBLE_DIR/reimage.out")"
for line in $'\e[32m模板文件的 MD5 值一致，下载成功！\e[0m' \
    $'\e[32m'"虚拟机 $ENV_VM 的 MAC 地址为：$ENV_MAC"$'\e[0m' \
    $'\e[31m'"10. 请手动删除虚拟机 $ENV_VM 的原始磁盘文件 $ENV_DISK.old, [10/10]"$'\e[0m'; do
    grep -aqxF -- "$line" "$record" || fail "re-image: the record lacks \"$(cat -v <<<"$line")\": $(cat -v "$record")"
done
[ "$(result "$ENV_VM" reimage)" = $'true\tfalse\t0\t'"$ENV_VM re-imaged with $ENV_TEMPLATE" ] ||
    fail "re-image: the module's result: $(result "$ENV_VM" reimage)"
line=$(summary_of "$ENV_VM" reimage)
[[ "$line" =~ ^reimaged,\ downtime\ [0-9]+(\.[0-9]+)?\ s$ ]] || fail "re-image: the summary says: $(cat -v <<<"$line")"
[ "$(md5sum <"$ENV_DISK" | cut -d' ' -f1)" = "$TEMPLATE_MD5" ] || fail "re-image: the disk path does not hold the template"
[ "$(md5sum <"$ENV_DISK.old" | cut -d' ' -f1)" = "$ORIGINAL_MD5" ] || fail "re-image: the old image was not kept"
env_wait_guest_up 2 60 || fail "re-image: the guest did not boot again and take an address"
[ "$(env_booted_lines | tail -n1)" = 'vm-reimage demo guest: booted the image "template"' ] ||
    fail "re-image: the guest did not boot the template: $(env_booted_lines)"
ansible_expect_no_secret reimage "$record"

env_stop
left=$(processes_using "$ENV_STATE")
[ -z "$left" ] || fail "processes of the environment still run: $left"
host_snapshot >"$snapshot.after"
diff "$snapshot.before" "$snapshot.after" >&2 || fail "the host changed (before <, after >)"
passed=1
echo "ansible: passed"
