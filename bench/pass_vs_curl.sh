#!/usr/bin/env bash
# The first sync pass against curl, side by side: the pass downloads and
# stores 1,000 messages of 100 KB from the SPV stand-in (a process of its
# own), and curl fetches the same list and the same 1,000 URLs over one
# kept-alive connection with the same client certificate, each into a file.
# The two run in turn, round after round, so that a drift of the machine's
# speed hits both; the figure is the median of the rounds' ratios.
#
#   bench/pass_vs_curl.sh BUILD_DIR [FILTER]
# Environment: KELVARIN_BENCH_MESSAGES (1000), KELVARIN_BENCH_SIZE (102400),
# KELVARIN_BENCH_ROUNDS (5).
set -euo pipefail

dir="${1:-build}"
filter="${2:-}"
name="PassVsCurl"
if [ -n "$filter" ] && ! [[ "$name" =~ $filter ]]; then exit 0; fi
messages="${KELVARIN_BENCH_MESSAGES:-1000}"
size="${KELVARIN_BENCH_SIZE:-102400}"
rounds="${KELVARIN_BENCH_ROUNDS:-5}"
cif=123456

cmake --build "$dir" --target kelvarin-bench-spv kelvarin-pass-child >/dev/null
command -v curl >/dev/null || { echo "$name: curl is not installed" >&2; exit 1; }

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The stand-in serves until its standard input closes: a fifo held open here.
mkfifo "$work/hold"
"$dir/bench/kelvarin-bench-spv" --dir="$work/pki" --messages="$messages" --size="$size" \
  --cif="$cif" <"$work/hold" >"$work/server.out" 2>&1 &
server_pid=$!
exec 3>"$work/hold"
for _ in $(seq 1 300); do
  grep -q '^ready' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^ready' "$work/server.out" || { echo "$name: the stand-in did not start" >&2; cat "$work/server.out" >&2; exit 1; }
url="$(sed -n 's/^url //p' "$work/server.out")"

{
  echo "url = \"$url/listaMesaje?zile=30&cif=$cif\""
  echo "output = \"$work/curl/list.json\""
  while read -r id; do
    echo "url = \"$url/descarcare?id=$id\""
    echo "output = \"$work/curl/$id\""
  done <"$work/pki/ids"
} >"$work/curl.cfg"

now() { date +%s.%N; }

run_pass() {
  rm -rf "$work/out"
  "$dir/tests/soak/kelvarin-pass-child" --mode=passes --passes=1 --spv="$url" \
    --ca="$work/pki/ca.pem" --cert="$work/pki/cert.pem" --key="$work/pki/key.pem" \
    --out="$work/out" --cifs="$cif" --timeout-ms=60000 >"$work/pass.out"
  grep -q "^pass $messages $messages 0 0$" "$work/pass.out" ||
    { echo "$name: the pass did not store every message: $(cat "$work/pass.out")" >&2; exit 1; }
}

run_curl() {
  rm -rf "$work/curl"
  mkdir -p "$work/curl"
  curl --silent --show-error --fail --cert "$work/pki/cert.pem" --key "$work/pki/key.pem" \
    --cacert "$work/pki/ca.pem" --create-dirs --config "$work/curl.cfg"
}

echo "$name: $messages messages of $size bytes, $rounds paired rounds"
run_pass
run_curl  # a round to warm up, not counted
ratios=()
for r in $(seq 1 "$rounds"); do
  t0="$(now)"; run_pass; t1="$(now)"
  run_curl; t2="$(now)"
  pass="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')"
  curl_s="$(awk -v a="$t1" -v b="$t2" 'BEGIN {print b - a}')"
  ratio="$(awk -v a="$pass" -v b="$curl_s" 'BEGIN {print a / b}')"
  ratios+=("$ratio")
  printf '  round %d: pass %.3f s, curl %.3f s, ratio %.2f\n' "$r" "$pass" "$curl_s" "$ratio"
done
median="$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')"
printf '%s: median ratio pass/curl %.2f\n' "$name" "$median"
