#!/usr/bin/env bash
# The service's digest speed next to md5sum's on the same warm file, best of three runs each.
# Prints both and the ratio (service speed / md5sum speed; the aim is at least 0.95).
# Usage: bench/service_md5_speed.sh [size in MiB, default 2048]   (after scripts/build)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-2048}
service=build/vm-reimage-service
[ -x "$service" ] || { echo "build first: scripts/build" >&2; exit 1; }

work=$(mktemp -d /tmp/vmr-bench-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/templates" "$work/links"

echo "making a ${size_mib} MiB file of random data..."
head -c "${size_mib}M" /dev/urandom > "$work/templates/bench.img"
cat "$work/templates/bench.img" > /dev/null   # warm the page cache for both contenders

best() { sort -g | head -n1; }
calc() { awk "BEGIN { print $1 }"; }


# A throwaway certificate and password: the bench talks to the service on loopback only.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
password=$(head -c 18 /dev/urandom | base64)
hash=$(printf '%s\n' "$password" | openssl passwd -6 -stdin)
printf 'user = "bench:%s"\n' "$password" > "$work/curl.cfg"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/service.toml" <<TOML
listen_port = $port
cert_file = "$work/cert.pem"
key_file = "$work/key.pem"
user = "bench"
password_hash = "$hash"
templates_dir = "$work/templates"
link_dir = "$work/links"
state_file = "$work/state.json"
workers = 1
TOML
VM_REIMAGE_SERVICE_CONFIG="$work/service.toml" "$service" 2> "$work/service.log" &
pid=$!
for _ in $(seq 100); do grep -q listening "$work/service.log" && break; sleep 0.05; done

ask() {
  curl -sS --cacert "$work/cert.pem" -K "$work/curl.cfg" -o "$work/reply" -w '%{http_code}' \
    -H 'Content-Type: application/json' -d '{"file_name": "bench.img"}' "https://127.0.0.1:$port/$1"
}
# The two take turns, so a change in the machine's load hits both alike.
TIMEFORMAT='%3U %3S'
md5sum_times=()
md5sum_cpu=()
service_times=()
service_cpu=()
for run in 1 2 3; do
  start=$(date +%s.%N)
  { time md5sum "$work/templates/bench.img" > "$work/md5sum.out"; } 2> "$work/md5sum.cpu"
  md5sum_times+=("$(calc "$(date +%s.%N) - $start")")
  md5sum_cpu+=("$(calc "$(tr ' ' '+' < "$work/md5sum.cpu")")")

  touch "$work/templates/bench.img"   # a new identity, so the digest is computed again
  ask submit_md5 > /dev/null
  # Watching the log rather than polling over HTTPS keeps the bench's own load off the CPU.
  while [ "$(grep -c 'digest done' "$work/service.log")" -lt "$run" ]; do sleep 0.2; done
  [ "$(ask check_md5)" = 200 ] || { echo "no digest after it was logged" >&2; exit 1; }
  line=$(grep 'digest done' "$work/service.log" | sed -n "${run}p")
  service_times+=("$(sed -E 's/.* in ([0-9.]+) s .*/\1/' <<< "$line")")
  service_cpu+=("$(sed -E 's/.*, ([0-9.]+) s of processor time.*/\1/' <<< "$line")")
done
md5sum_best=$(printf '%s\n' "${md5sum_times[@]}" | best)
service_best=$(printf '%s\n' "${service_times[@]}" | best)
md5sum_cpu_best=$(printf '%s\n' "${md5sum_cpu[@]}" | best)
service_cpu_best=$(printf '%s\n' "${service_cpu[@]}" | best)

expected=$(cut -c1-32 "$work/md5sum.out")
got=$(sed -E 's/.*"md5":"([0-9a-f]{32})".*/\1/' "$work/reply")
[ "$expected" = "$got" ] || { echo "digests differ: md5sum $expected, service $got" >&2; exit 1; }

mb=$(calc "$size_mib * 1048576 / 1000000")
printf 'file:     %d MiB, warm in the page cache\n' "$size_mib"
printf 'md5sum:   %.3f s  (%.0f MB/s)  runs: %s\n' "$md5sum_best" "$(calc "$mb / $md5sum_best")" "${md5sum_times[*]}"
printf 'service:  %.3f s  (%.0f MB/s)  runs: %s\n' "$service_best" "$(calc "$mb / $service_best")" "${service_times[*]}"
printf 'ratio:    %.3f  (service speed / md5sum speed, elapsed time)\n' "$(calc "$md5sum_best / $service_best")"
# On a busy machine the elapsed times mostly measure the scheduler; processor time is the fair measure there.
printf 'processor time: md5sum %.3f s, service %.3f s, ratio %.3f\n' "$md5sum_cpu_best" "$service_cpu_best" \
  "$(calc "$md5sum_cpu_best / $service_cpu_best")"
