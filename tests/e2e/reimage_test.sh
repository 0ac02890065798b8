#!/usr/bin/env bash
# The whole tool against real peers: pure-ftpd, vm-reimage-service and a libvirt daemon with a
# running software-emulated Linux guest on a bridge with DHCP, all in namespaces of the test's own,
# set up by scripts/demo-env exactly as for the demo. The tool's clock runs faster under
# libfaketime (ENV_CLOCK_RATE), so its fixed waits cost less, while the guest keeps the real time
# it needs to boot. Every scenario ends by checking that the host is as it was before: the libvirt
# settings, the accounts, policy-rc.d and the network configuration, and no process left.
# Usage: reimage_test.sh SCENARIO BUILD_DIR
#   reimage         a full re-image, then a run again with the ".old" image still there, then a
#                   re-image with a template that never talks while the guest's MAC is in the
#                   ARP table from before
#   resume          the tool killed with SIGKILL during the download, then run again
#   wrong-password  a refused FTP login, a template with a backing file refused before the
#                   shutdown, then a re-image of a domain that cannot start
set -euo pipefail
scenario=$1
build=$(cd "$2" && pwd)
repo=$(cd "$(dirname "$0")/../.." && pwd)
ENV_STATE=/var/tmp/vm-reimage-e2e-$scenario-$$
# shellcheck source=tests/e2e/e2e_env.sh
source "$repo/tests/e2e/e2e_env.sh"
# A throttled server keeps the download going long enough to cut it off in the middle.
[ "$scenario" = resume ] && ENV_FTP_KBPS=1024
rate=$ENV_CLOCK_RATE

passed=0
finish() {
    env_stop
    rm -f "/tmp/vm-reimage-e2e-host-$$.before" "/tmp/vm-reimage-e2e-host-$$.after"
    if [ "$passed" = 1 ] && [ -z "${E2E_KEEP:-}" ]; then rm -rf "$ENV_STATE"; else echo "state kept for inspection: $ENV_STATE" >&2; fi
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

# shellcheck source=tests/e2e/host_snapshot.sh
source "$repo/tests/e2e/host_snapshot.sh"
host_snapshot >"/tmp/vm-reimage-e2e-host-$$.before"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Each line of standard input prefixed with the wall-clock time at which it arrived.
stamp_lines() {
    local line
    while IFS= read -r line || [ -n "$line" ]; do
        printf '%s %s\n' "$EPOCHREALTIME" "$line"
    done
}

# run_tool NAME PASSWORD [TEMPLATE [DOMAIN]]: one run with the four answers and Enter; NAME.out
# holds standard output (each line time-stamped), NAME.err standard error. Sets $status.
run_tool() {
    local out=$ENV_STATE/$1.out err=$ENV_STATE/$1.err
    set +e
    printf '%s\n' "${4:-$ENV_VM}" "${3:-$ENV_TEMPLATE}" "$ENV_FTP_USER" "$2" "" |
        env_run_tool fast 2>"$err" | stamp_lines >"$out"
    status=${PIPESTATUS[1]}
    set -e
}

# Standard output without the time stamps.
text_of() { cut -d' ' -f2- "$ENV_STATE/$1.out"; }

green() { printf '\e[32m%s\e[0m' "$1"; }
red() { printf '\e[31m%s\e[0m' "$1"; }

# The coloured lines of run NAME (only the run sequence itself writes them) must be exactly the
# expected ones, in order.
expect_coloured_lines() {
    local name=$1
    shift
    if (($#)); then printf '%s\n' "$@"; fi >"$ENV_STATE/$name.expected"
    text_of "$name" | grep -a $'^\e\[3[12]m' >"$ENV_STATE/$name.coloured" || true
    diff <(cat -v "$ENV_STATE/$name.expected") <(cat -v "$ENV_STATE/$name.coloured") >&2 ||
        fail "$name: the coloured lines differ from the expected ones (expected <, got >)"
}

# The plain lines given must all occur in run NAME's output, whole, in this order.
expect_in_order() {
    local name=$1 at=0 line found
    shift
    for line in "$@"; do
        found=$(text_of "$name" | grep -naxF -- "$line" | cut -d: -f1 | awk -v at="$at" '$1 > at { print; exit }')
        [ -n "$found" ] || fail "$name: no line \"$line\" after line $at"
        at=$found
    done
}

# Seconds between the first lines of run NAME that are exactly $2 and $3.
seconds_between() {
    local t1 t2
    t1=$(grep -aF -- " $2" "$ENV_STATE/$1.out" | awk -v l="$2" 'substr($0, index($0, " ") + 1) == l { print $1; exit }')
    t2=$(grep -aF -- " $3" "$ENV_STATE/$1.out" | awk -v l="$3" 'substr($0, index($0, " ") + 1) == l { print $1; exit }')
    [ -n "$t1" ] && [ -n "$t2" ] || fail "$1: cannot time \"$2\" to \"$3\""
    awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.2f", b - a }'
}

md5_of() { md5sum <"$1" | cut -d' ' -f1; }

# The guest's console shows two boots: its original image, then the template.
expect_booted_template() {
    env_wait_guest_up 2 60 || fail "the guest did not boot again and take an address"
    [ "$(env_booted_lines)" = 'vm-reimage demo guest: booted the image "original"
vm-reimage demo guest: booted the image "template"' ] || fail "the guest's console shows other boots: $(env_booted_lines)"
}

# Neither password may show anywhere the tool writes.
expect_no_secrets() {
    local name=$1
    for secret in "$ENV_FTP_PASSWORD" "$ENV_SERVICE_PASSWORD" "${2:-}"; do
        [ -n "$secret" ] || continue
        ! grep -aqF -- "$secret" "$ENV_STATE/$name.out" "$ENV_STATE/$name.err" || fail "$name: a password was written out"
    done
}

# The guest runs, and its qemu has the file at the disk path open, not the set-aside image.
expect_running_on_disk_path() {
    [ "$(env_domstate)" = running ] || fail "the guest is $(env_domstate), not running"
    local pid fds
    pid=$(env_qemu_pid)
    fds=$(ls -l "/proc/$pid/fd" 2>/dev/null | sed -n 's/.* -> //p')
    grep -qxF "$ENV_DISK" <<<"$fds" || fail "the guest's qemu does not have $ENV_DISK open"
    ! grep -qF "$ENV_DISK.old" <<<"$fds" || fail "the guest's qemu still has the old image open"
}

env_setup
TEMPLATE_MD5=$(md5_of "$ENV_TEMPLATE_FILE")
V=$ENV_VM T=$ENV_TEMPLATE D=$ENV_DISK
LINK=${ENV_LINK_PREFIX}$T
cp --sparse=always "$D" "$ENV_STATE/original.qcow2"
ORIGINAL_MD5=$(md5_of "$D")
[ "$(env_domstate)" = running ] || fail "the guest did not start"
env_wait_guest_up 1 180 || fail "the guest did not boot and take an address: $(cat -v "$ENV_CONSOLE")"
[ "$(env_booted_lines)" = 'vm-reimage demo guest: booted the image "original"' ] ||
    fail "the guest's console does not show its original image: $(env_booted_lines)"
# The guest's MAC address from this boot: the tool must remove it before it starts the guest
# again, so that step 9 finds only a guest that talks after the re-image.
learned_entries() { env_ns ip -4 neigh show dev "$ENV_BRIDGE" | grep -iF "lladdr $ENV_MAC" | grep -v PERMANENT || true; }
[ -n "$(learned_entries)" ] || fail "the guest's boot left no entry in the ARP table"

# The green line of run NAME that names the template $T fit for the qcow2 disk of domain $V, the
# virtual size in it the one qemu-img reads from our own template file.
fit_line_of() {
    local name=$1 size line
    size=$(qemu-img info -f qcow2 --output=json "$ENV_TEMPLATE_FILE" | sed -n 's/^ *"virtual-size": \([0-9]*\),*$/\1/p')
    line=$(text_of "$name" | grep -aF $'\e[32m'"模板文件 $T 为 qcow2 第 3 版镜像，虚拟大小 $size 字节" | head -n1)
    [[ "$line" == *"，虚拟机 $V 按 qcow2 格式读取它的 vda 磁盘，可以启动"$'\e[0m' ]] ||
        fail "$name: no line names the template fit, with its virtual size $size"
    printf '%s' "$line"
}

# The coloured lines of a run NAME ($2) of domain $3 (default the guest) that downloads the
# template into disk path $4 (default the guest's); $1 is what step 4 reports, $5 what step 9
# finds (default the guest's MAC address: it booted the template and asked for an address), and
# the lines after the rest are the run's last ones.
full_run_lines() {
    local old=$1 name=$2 V=${3:-$V} D=${4:-$D} mac=${5:-$ENV_MAC}
    shift $(($# < 5 ? $# : 5))
    expect_coloured_lines "$name" \
        "$(green "1. 获取模板文件的 MD5 值, [1/10]")" \
        "$(green "模板 $T 的 MD5 值为：$TEMPLATE_MD5")" \
        "$(green "软链接创建成功，软链接文件名为：$LINK")" \
        "$(fit_line_of "$name")" \
        "$(green "2. 关闭虚拟机 $V, [2/10]")" \
        "$(green "3. 获取虚拟机 $V 的原始磁盘路径, [3/10]")" \
        "$(green "虚拟机 $V 的原始磁盘路径为：$D")" \
        "$(green "4. 将虚拟机 $V 的原始磁盘文件重命名为 .old, [4/10]")" \
        "$(green "虚拟机 $V 的原始磁盘文件重命名为：$old")" \
        "$(green "5. 下载模板文件 $T, [5/10]")" \
        "$(green "模板文件 $T 下载完成，保存为：$D")" \
        "$(green "6. 检查下载后的模板文件 $D 的 MD5 值, [6/10]")" \
        "$(green "下载后的模板文件 $D 的 MD5 值为：$TEMPLATE_MD5")" \
        "$(green "7. 比较模板文件的 MD5 值, [7/10]")" \
        "$(green "模板文件的 MD5 值一致，下载成功！")" \
        "$(green "8. 启动虚拟机 $V, [8/10]")" \
        "$(green "9. 检查虚拟机 $V 的 IP 是否可用, [9/10]")" \
        "$(green "虚拟机 $V 的 MAC 地址为：$mac")" \
        "$(red "10. 请手动删除虚拟机 $V 的原始磁盘文件 $old, [10/10]")" \
        "$@"
}

case "$scenario" in
reimage)
    # The entry the guest's boot left may go by itself while the guest is down (the kernel probes
    # an address it no longer hears from): one that nothing sends to stays, and must go too.
    env_ns ip neigh replace 192.0.2.249 lladdr "$ENV_MAC" dev "$ENV_BRIDGE" nud stale
    run_tool full "$ENV_FTP_PASSWORD"
    [ "$status" = 0 ] || fail "full run: exit status $status"
    full_run_lines "$D.old" full
    expect_in_order full \
        "Successfully connected and logged into the FTP server." \
        "$(green "2. 关闭虚拟机 $V, [2/10]")" \
        "虚拟机 $V 正在运行，尝试正常关机..." \
        "虚拟机 $V 已成功关闭" \
        "$(green "4. 将虚拟机 $V 的原始磁盘文件重命名为 .old, [4/10]")" \
        "文件已重命名为：$D.old" \
        "$(green "8. 启动虚拟机 $V, [8/10]")" \
        "虚拟机 $V 已成功启动"
    text_of full | grep -aqxF "已从 ARP 表中删除旧条目：192.0.2.249（$ENV_BRIDGE，MAC 地址 $ENV_MAC）" ||
        fail "full run: the guest's entry from before was not removed"
    [[ "$(text_of full | tail -n1)" == *"Upload complete. Press Enter to exit..." ]] ||
        fail "full run: it did not end at the closing prompt"
    ! text_of full | grep -aqF "强制关机" || fail "full run: the guest was forced off"
    # The guest powered itself off when it saw the power button, well within the grace period.
    grace=$(seconds_between full "虚拟机 $V 正在运行，尝试正常关机..." "虚拟机 $V 已成功关闭")
    awk -v g="$grace" -v r="$rate" 'BEGIN { exit !(g * r < 60) }' ||
        fail "full run: shut down after $grace s at x$rate, beyond the grace period"
    grep -aqF "power button pressed, powering off" "$ENV_CONSOLE" || fail "full run: the guest did not see the power button"
    expect_in_order full "MAC 地址 $ENV_MAC 在 ARP 表中，网络通畅，立即退出！"
    cmp "$ENV_STATE/original.qcow2" "$D.old" || fail "full run: the old image was not kept byte for byte"
    [ "$(md5_of "$D")" = "$TEMPLATE_MD5" ] || fail "full run: the disk path does not hold the template"
    expect_running_on_disk_path
    expect_booted_template
    expect_no_secrets full

    # Again, with the ".old" image still there, for a newer and larger template: the file at the
    # disk path is now the image in use, and continuing it as if it were a cut-off download would
    # append the new template's tail to it.
    newer=e2e-template-v2.qcow2
    qemu-img create -q -f qcow2 "$ENV_TEMPLATES/$newer" 32M
    qemu-io -f qcow2 -c 'write -P 0x6b 0 12M' "$ENV_TEMPLATES/$newer" >/dev/null
    chmod 0644 "$ENV_TEMPLATES/$newer"
    (($(stat -c %s "$ENV_TEMPLATES/$newer") > $(stat -c %s "$D"))) || fail "the newer template is not larger"
    cp --sparse=always "$D" "$ENV_STATE/in-use.qcow2"
    OLD_MD5=$(md5_of "$D.old")
    run_tool again "$ENV_FTP_PASSWORD" "$newer"
    [ "$status" = 1 ] || fail "run after a completed one: exit status $status, expected 1"
    ! text_of again | grep -aqF "下载成功" || fail "run after a completed one: it reported success"
    ! text_of again | grep -aqF "Upload complete" || fail "run after a completed one: it reached the closing prompt"
    cmp "$ENV_STATE/in-use.qcow2" "$D" || fail "run after a completed one: the image in use was changed"
    [ "$(md5_of "$D.old")" = "$OLD_MD5" ] || fail "run after a completed one: the .old image was changed"
    expect_no_secrets again

    # The operator deletes the ".old" image as asked, and re-images the guest with a template that
    # never talks on the network (an empty disk: the guest stays in its firmware). The table still
    # has the guest's MAC address from before, under an address of its own too: none of it counts.
    rm -f "$D.old"
    silent=e2e-template-silent.qcow2
    qemu-img create -q -f qcow2 "$ENV_TEMPLATES/$silent" 16M
    chmod 0644 "$ENV_TEMPLATES/$silent"
    env_ns ip neigh replace 192.0.2.250 lladdr "$ENV_MAC" dev "$ENV_BRIDGE" nud stale
    env_ns ip neigh replace 192.0.2.251 lladdr 52:54:00:5e:00:99 dev "$ENV_BRIDGE" nud stale
    [ -n "$(learned_entries)" ] || fail "no entry of the guest's MAC address before the silent run"
    # Nothing here waits on the guest's own pace (it never talks), so the tool's waits run ten
    # times faster.
    ENV_CLOCK_RATE=10 run_tool silent "$ENV_FTP_PASSWORD" "$silent"
    [ "$status" = 0 ] || fail "silent run: exit status $status"
    SILENT_MD5=$(md5_of "$ENV_TEMPLATES/$silent")
    expect_in_order silent \
        "$(green "8. 启动虚拟机 $V, [8/10]")" \
        "已从 ARP 表中删除旧条目：192.0.2.250（$ENV_BRIDGE，MAC 地址 $ENV_MAC）" \
        "虚拟机 $V 已成功启动" \
        "第 5 次检查：" \
        "所有尝试完成，没有找到在线的 MAC 地址" \
        "$(green "虚拟机 $V 的 MAC 地址为：None")"
    ! text_of silent | grep -aqF "网络通畅" || fail "silent run: a look found the guest"
    [ -z "$(learned_entries)" ] || fail "silent run: the guest's MAC address is in the table: $(learned_entries)"
    env_ns ip -4 neigh show dev "$ENV_BRIDGE" | grep -qF 192.0.2.251 || fail "silent run: another host's entry was removed"
    [ "$(md5_of "$D")" = "$SILENT_MD5" ] || fail "silent run: the disk path does not hold the silent template"
    [ "$(env_domstate)" = running ] || fail "silent run: the guest is $(env_domstate), not running"
    ;;

resume)
    [ -n "$ENV_FTP_KBPS" ] || fail "the resume scenario needs ENV_FTP_KBPS (a throttled server)"
    fsize=$(stat -c %s "$ENV_TEMPLATE_FILE")
    out=$ENV_STATE/cut.out
    env_tool_argv fast
    "${ENV_TOOL_ARGV[@]}" < <(printf '%s\n' "$V" "$T" "$ENV_FTP_USER" "$ENV_FTP_PASSWORD" "") >"$out" 2>"$ENV_STATE/cut.err" &
    pid=$!
    # Wait until the download has written part of the file, then cut the tool off.
    deadline=$((SECONDS + 120))
    until grep -aqF "5. 下载模板文件" "$out" && [ -f "$D.old" ] && [ -s "$D" ]; do
        kill -0 "$pid" 2>/dev/null || fail "the first run ended before its download: $(cat -v "$out")"
        ((SECONDS < deadline)) || fail "the first run did not reach its download"
        sleep 0.05
    done
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    partial=$(stat -c %s "$D")
    ((partial > 0 && partial < fsize)) || fail "cut-off run: $partial bytes of $fsize at the disk path"
    cmp -n "$partial" "$D" "$ENV_TEMPLATE_FILE" || fail "cut-off run: the partial file is not the template's beginning"
    cmp "$ENV_STATE/original.qcow2" "$D.old" || fail "cut-off run: the old image was not kept byte for byte"

    ENV_LOGS_BEFORE=$(wc -l <"$ENV_LOGS/ftp-transfers.log" 2>/dev/null || echo 0)
    run_tool resumed "$ENV_FTP_PASSWORD"
    [ "$status" = 0 ] || fail "resumed run: exit status $status"
    full_run_lines None resumed
    expect_in_order resumed \
        "虚拟机 $V 当前状态为: 5" \
        "目标文件已重命名，无法重命名"
    [ "$(md5_of "$D")" = "$TEMPLATE_MD5" ] || fail "resumed run: the disk path does not hold the whole template"
    cmp "$ENV_STATE/original.qcow2" "$D.old" || fail "resumed run: the old image changed"
    # The server sent only the rest: the transfer restarted at the partial size.
    sent=$(tail -n +"$((ENV_LOGS_BEFORE + 1))" "$ENV_LOGS/ftp-transfers.log" | awk '/"GET / { n = $NF } END { print n }')
    [ "$sent" = "$((fsize - partial))" ] ||
        fail "resumed run: the server sent ${sent:-nothing} bytes, expected $((fsize - partial)) after REST $partial"
    expect_running_on_disk_path
    expect_booted_template
    expect_no_secrets resumed
    ;;

wrong-password)
    qemu_before=$(env_qemu_pid)
    wrong=$(env_random_secret)
    run_tool refused "$wrong"
    [ "$status" = 1 ] || fail "wrong password: exit status $status"
    expect_in_order refused "Failed to connect or login: Login Faild"
    [[ "$(text_of refused | tail -n1)" == *"Press Enter to exit." ]] || fail "wrong password: no closing prompt"
    expect_coloured_lines refused
    # Nothing on the host changed: same image, nothing set aside, the same guest process running,
    # and no request reached the service (it would have made the link).
    [ "$(md5_of "$D")" = "$ORIGINAL_MD5" ] || fail "wrong password: the image changed"
    [ ! -e "$D.old" ] || fail "wrong password: the image was set aside"
    [ "$(env_domstate)" = running ] && [ "$(env_qemu_pid)" = "$qemu_before" ] ||
        fail "wrong password: the guest was touched"
    [ -z "$(ls -A "$ENV_LINK_DIR")" ] || fail "wrong password: the service was asked for a link"
    expect_no_secrets refused "$wrong"

    # A template whose qcow2 header names a file of the host as its backing file: refused from its
    # head on the server, before the guest is touched, naming the file.
    backed=e2e-template-backed.qcow2
    qemu-img create -q -f qcow2 -u -b /etc/shadow -F raw "$ENV_TEMPLATES/$backed" 16M
    chmod 0644 "$ENV_TEMPLATES/$backed"
    run_tool backed "$ENV_FTP_PASSWORD" "$backed"
    [ "$status" = 1 ] || fail "template with a backing file: exit status $status"
    expect_coloured_lines backed \
        "$(green "1. 获取模板文件的 MD5 值, [1/10]")" \
        "$(green "模板 $backed 的 MD5 值为：$(md5_of "$ENV_TEMPLATES/$backed")")" \
        "$(green "软链接创建成功，软链接文件名为：${ENV_LINK_PREFIX}$backed")" \
        "$(red "模板文件 $backed 不能在虚拟机 $V 中启动：qcow2 第 3 版镜像，带有后备文件 /etc/shadow（虚拟机会读到主机上的这个文件），退出程序。")"
    [ "$(md5_of "$D")" = "$ORIGINAL_MD5" ] || fail "template with a backing file: the image changed"
    [ ! -e "$D.old" ] || fail "template with a backing file: the image was set aside"
    [ "$(env_domstate)" = running ] && [ "$(env_qemu_pid)" = "$qemu_before" ] ||
        fail "template with a backing file: the guest was touched"
    rm -f "$ENV_TEMPLATES/$backed"

    # A domain that cannot start: the file of its second disk is missing. It is re-imaged all the
    # same; after the start steps 9 and 10 say what they found, a red line says that it did not
    # start and how to go back, and the status is 1.
    B=vps_e2e_broken
    BD=$ENV_GUEST_DIR/$B.qcow2
    qemu-img create -q -f qcow2 "$BD" 16M
    cat >"$ENV_GUEST_DIR/$B.xml" <<EOF
<domain type='qemu'>
  <name>$B</name>
  <memory unit='MiB'>64</memory>
  <os><type arch='x86_64' machine='pc'>hvm</type></os>
  <devices>
    <disk type='file' device='disk'>
      <driver name='qemu' type='qcow2'/>
      <source file='$BD'/>
      <target dev='vda' bus='virtio'/>
    </disk>
    <disk type='file' device='disk'>
      <driver name='qemu' type='qcow2'/>
      <source file='$ENV_GUEST_DIR/missing.qcow2'/>
      <target dev='vdb' bus='virtio'/>
    </disk>
    <video><model type='none'/></video>
    <memballoon model='none'/>
  </devices>
</domain>
EOF
    env_virsh define "$ENV_GUEST_DIR/$B.xml" >/dev/null
    # No guest boots in this run: the tool's waits run ten times faster.
    ENV_CLOCK_RATE=10 run_tool unstartable "$ENV_FTP_PASSWORD" "$T" "$B"
    [ "$status" = 1 ] || fail "domain that cannot start: exit status $status"
    reason=$(text_of unstartable | sed -n "s/^启动虚拟机 $B 时出错: //p")
    [ -n "$reason" ] || fail "domain that cannot start: no reason from libvirt"
    full_run_lines "$BD.old" unstartable "$B" "$BD" None \
        "$(red "虚拟机 $B 未能启动：$reason。请查明原因后再启动它，或运行 vm-reimage --restore $B 回到原始磁盘文件，退出程序。")"
    text_of unstartable | grep -aqxF "所有尝试完成，没有找到在线的 MAC 地址" || fail "domain that cannot start: not five looks"
    ! text_of unstartable | grep -aqF "Upload complete" || fail "domain that cannot start: it reached the closing prompt"
    [ "$(env_virsh domstate "$B" | head -n1)" = "shut off" ] || fail "domain that cannot start: it is not shut off"
    [ "$(md5_of "$BD")" = "$TEMPLATE_MD5" ] || fail "domain that cannot start: the disk path does not hold the template"
    ;;

*)
    fail "unknown scenario $scenario"
    ;;
esac

# Every process of the environment ends with it, and the host is as it was before.
env_stop
left=$(processes_using "$ENV_STATE")
[ -z "$left" ] || fail "processes of the environment still run: $left"
host_snapshot >"/tmp/vm-reimage-e2e-host-$$.after"
diff "/tmp/vm-reimage-e2e-host-$$.before" "/tmp/vm-reimage-e2e-host-$$.after" >&2 ||
    fail "the host changed (before <, after >)"
passed=1
echo "$scenario: passed (clock x$rate)"
