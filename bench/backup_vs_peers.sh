#!/usr/bin/env bash
# Backup and restore through the plug-in beside restic and borg, on the same
# data, machine and run (`make bench-backup`; never part of `make test`).
#
#   bench/backup_vs_peers.sh [BUILD]
#
# Data, made at run time: v1 is a tar of about BENCH_DATA_MB (1024) MB of
# system files copied from /usr; v2 is the same tree with about 1% of its
# files edited in their middle and a new 4 MiB file of random bytes. Each
# tool backs up v1 and then v2 from standard input and restores v2 to a
# file, which is compared with v2 byte for byte:
#   korvane  korvane-host backup/restore through the multi-threaded plug-in
#            (defaults: client-side deduplication) against vexa-sim; the
#            default restore road (the data mover, MI version 10), and the
#            bridge's road on a second simulator reporting MI version 5
#   restic   restic backup --stdin / restic dump
#   borg     borg create - / borg extract --stdout (repository unencrypted)
# Table: v1 backup MB/s; bytes v2 added (the simulator's engine unique bytes
# for korvane, the repository's growth on disk for the peers); v2 restore
# MB/s. MB is 10^6 bytes; times are wall-clock around each command.
# Targets: backup >= 1.5x restic, v2 adds <= 1/4 of restic's bytes,
# restore (default road) >= 1.5x borg.
#
# Environment: BENCH_DATA_MB (size of v1), BENCH_DIR (parent of the work
# directory; default $TMPDIR or /tmp; about 7x the data size must be free),
# BENCH_KEEP=1 (keep the work directory), BENCH_ONLY=peers or korvane (run
# one half), BENCH_SIM_ARGS (more vexa-sim flags).
set -euo pipefail

build=${1:-build}
data_mb=${BENCH_DATA_MB:-1024}
only=${BENCH_ONLY:-all}
host="$build/tools/host/korvane-host"
sim="$build/tools/appliance/vexa-sim"
lib="$build/plugin/libstspiKorvaneMT.so"

die() {
  echo "backup_vs_peers: $*" >&2
  exit 1
}

case "$only" in all | peers | korvane) ;; *) die "BENCH_ONLY is all, peers or korvane, not \"$only\"" ;; esac
[[ "$data_mb" =~ ^[1-9][0-9]*$ ]] || die "BENCH_DATA_MB wants a whole number of MB, not \"$data_mb\""
run_korvane=0
run_peers=0
[ "$only" = peers ] || run_korvane=1
[ "$only" = korvane ] || run_peers=1
if [ $run_korvane -eq 1 ]; then
  for f in "$host" "$sim" "$lib"; do
    [ -e "$f" ] || die "$f is missing; run 'make build' first"
  done
fi
if [ $run_peers -eq 1 ]; then
  for t in restic borg; do
    command -v "$t" > /dev/null || die "$t is missing; 'scripts/install-deps bench' installs it"
  done
fi
for t in tar cmp dd du df awk; do
  command -v "$t" > /dev/null || die "$t is missing"
done

parent=${BENCH_DIR:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$parent/korvane-bench-XXXXXX")
simpid=
stop_sim() {
  if [ -n "$simpid" ]; then
    kill "$simpid" 2> /dev/null || true
    wait "$simpid" 2> /dev/null || true
  fi
  simpid=
}
cleanup() {
  stop_sim
  if [ "${BENCH_KEEP:-0}" = 1 ]; then
    echo "backup_vs_peers: work directory kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

target=$((data_mb * 1000 * 1000))
avail=$(df -B1 --output=avail "$work" | tail -n 1 | tr -d ' ')
if [ "$avail" -lt $((target * 7)) ]; then
  die "$work has $((avail / 1000000)) MB free; about $((target * 7 / 1000000)) MB are needed (set BENCH_DIR or BENCH_DATA_MB)"
fi

# ---- helpers ---------------------------------------------------------------

now() { echo "$EPOCHREALTIME"; }
# mbps BYTES START END: MB per second, one decimal.
mbps() { awk -v b="$1" -v s="$2" -v e="$3" 'BEGIN { t = e - s; if (t <= 0) t = 1e-6; printf "%.1f", b / 1e6 / t }'; }
# ratio A B: A / B with two decimals, "-" when B is 0 or either is missing.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || a == "-" || b == "-" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
size_of() { stat -c %s "$1"; }
du_bytes() { du -sb "$1" | cut -f1; }

failures=0
# compare WHAT FILE: the restore against v2; a difference is counted.
compare() {
  if cmp -s "$2" "$work/v2.tar"; then
    echo "   $1: restore identical to v2 ($(size_of "$2") bytes)"
    rm -f "$2"
    return 0
  fi
  echo "   $1: RESTORE DIFFERS from v2 (kept as $2)" >&2
  failures=$((failures + 1))
  return 1
}

# ---- the data --------------------------------------------------------------

echo "== Making the data in $work: about $data_mb MB of files from /usr"
tree="$work/tree"
mkdir -p "$tree"
# Regular files we can read, in path order, until the sizes reach the target.
list="$work/files.lst"
total=0
count=0
: > "$list"
while IFS= read -r -d '' entry; do
  size=${entry%%$'\t'*}
  path=${entry#*$'\t'}
  [ -r "$path" ] || continue
  printf '%s\0' "$path" >> "$list"
  total=$((total + size))
  count=$((count + 1))
  [ $total -lt $target ] || break
done < <(find /usr -xdev -type f -printf '%s\t%p\0' 2> /dev/null | sort -z -t $'\t' -k2)
# A file that vanished or turned unreadable since is left out, not fatal.
tar -cf - --null -T "$list" --ignore-failed-read 2> /dev/null | tar -xf - -C "$tree"
tar -C "$tree" --sort=name -cf "$work/v1.tar" .
v1_bytes=$(size_of "$work/v1.tar")

# v2: every hundredth file edited in its middle (64 random bytes, or the
# whole file when shorter), and a new 4 MiB file of random bytes beside the
# file halfway down the list, so that it lands mid-tar.
edited=0
i=0
middle=
while IFS= read -r -d '' f; do
  i=$((i + 1))
  [ $i -ne $((count / 2 + 1)) ] || middle=$f
  [ $((i % 100)) -eq 50 ] || continue
  n=$(size_of "$f")
  chmod u+w "$f"
  if [ "$n" -le 64 ]; then
    dd if=/dev/urandom of="$f" bs="$n" count=1 conv=notrunc status=none
  else
    dd if=/dev/urandom of="$f" bs=1 count=64 seek=$((n / 2)) conv=notrunc status=none
  fi
  edited=$((edited + 1))
done < <(find "$tree" -type f -size +0 -print0 | sort -z)
head -c $((4 * 1024 * 1024)) /dev/urandom > "$(dirname "${middle:-$tree/.}")/korvane-bench-new.bin"
tar -C "$tree" --sort=name -cf "$work/v2.tar" .
v2_bytes=$(size_of "$work/v2.tar")
rm -rf "$tree"
echo "   v1: $count files, $v1_bytes bytes; v2: $edited files edited, a 4 MiB file added, $v2_bytes bytes"

declare -A backup_mbps added restore_mbps

# ---- korvane ---------------------------------------------------------------

simhost=
ctlhost=
ctlport=
simlog="$work/sim.log"

password="bench-$RANDOM$RANDOM"
user=bench
conf_dir="$work/conf"
mkdir -p "$conf_dir"
chmod 700 "$conf_dir"
(
  umask 077
  # The plug-in's configuration, and the block store's passwords beside it:
  # the simulator's block store takes the first user's password.
  echo "DEBUG_LEVEL=ERROR" > "$conf_dir/korvane.conf"
  printf 'MIVO_SHA_PASSWORD=%s\nMIVO_SHA256_PASSWORD=%s\n' "$password" "$password" \
    > "$conf_dir/KorvanePlugin.secret"
  printf '%s:%s\n' "$user" "$password" > "$conf_dir/users"
)
export KORVANE_PLUGIN_CONFIG="$conf_dir/korvane.conf"
export KORVANE_HOST_PASSWORD="$password"
# The plug-in logs under /var/log/ostlog/client/, which needs root.
[ "$(id -u)" -eq 0 ] || export KORVANE_PLUGIN_LOG=disable

# start_sim MI_VERSION: the simulator with its message service (10002),
# block store (1062), data mover and control port on the first free
# loopback address from 127.0.0.100.
start_sim() {
  local v=$1 n candidate
  rm -rf "$work/dm"
  mkdir -p "$work/dm"
  for n in $(seq 100 140); do
    candidate=127.0.0.$n
    : > "$simlog"
    # shellcheck disable=SC2086  # BENCH_SIM_ARGS is a list of flags
    "$sim" --bind "$candidate" --port 10002 --users-file "$conf_dir/users" --block-store yes \
      --dm-root "$work/dm" --dm-port 0 --control-port 0 --mi-version "$v" \
      ${BENCH_SIM_ARGS:-} > "$simlog" 2>&1 &
    simpid=$!
    while kill -0 "$simpid" 2> /dev/null && ! grep -q "vexa-sim: listening on" "$simlog"; do
      sleep 0.1
    done
    if grep -q "vexa-sim: listening on" "$simlog"; then
      simhost=$candidate
      read -r ctlhost ctlport < <(sed -n 's/.*control port listening on \([0-9.]*\):\([0-9]*\).*/\1 \2/p' "$simlog") || true
      [ -n "$ctlport" ] || die "the simulator printed no control port: $(cat "$simlog")"
      return 0
    fi
    wait "$simpid" 2> /dev/null || true
    simpid=
    grep -q "address in use" "$simlog" || die "the simulator did not start: $(cat "$simlog")"
  done
  die "no free loopback address from 127.0.0.100 to 127.0.0.140 for the simulator"
}

# unique_bytes: the simulator engine's unique bytes, from its control port
# (nothing when it cannot be read; the caller says so).
unique_bytes() {
  local line
  exec 3<> "/dev/tcp/$ctlhost/$ctlport"
  echo stats >&3
  IFS= read -r line <&3
  exec 3<&-
  line=" $line "
  if [[ "$line" != *" unique_bytes="* ]]; then
    echo "backup_vs_peers: the control port answered \"$line\" to stats" >&2
    return 0
  fi
  line=${line#* unique_bytes=}
  echo "${line%% *}"
}

# korvane LOG COMMAND ARGS...: the harness against the simulator; its
# standard error (progress, figures, plug-in lines) goes to LOG. Backups
# add --sim-control, for the harness's own figures (bytes sent, new unique
# bytes).
korvane() {
  local log=$1
  shift
  "$host" "$@" --plugin "$lib" --user "$user" --server "Korvane:srv1:$simhost" --lsu lsu1 \
    2> "$log"
}

# korvane_step WHAT LOG COMMAND...: runs it, shows the harness's last
# lines, and answers its exit status.
korvane_step() {
  local what=$1 log=$2 rc=0
  shift 2
  korvane "$log" "$@" || rc=$?
  echo "   $what: exit $rc; korvane-host said:"
  tail -n 4 "$log" | sed 's/^/     | /'
  return $rc
}

if [ $run_korvane -eq 1 ]; then
  echo
  echo "== korvane: vexa-sim, MI version 10 (restores over the data mover)"
  start_sim 10
  echo "   simulator on $simhost, control port $ctlhost:$ctlport"
  u0=$(unique_bytes)
  t0=$(now)
  if korvane_step "v1 backup" "$work/k-v1.log" backup - --image bench-v1 --sim-control "$ctlhost:$ctlport" < "$work/v1.tar"; then
    t1=$(now)
    backup_mbps[korvane]=$(mbps "$v1_bytes" "$t0" "$t1")
  else
    failures=$((failures + 1))
  fi
  u1=$(unique_bytes)
  if korvane_step "v2 backup" "$work/k-v2.log" backup - --image bench-v2 --sim-control "$ctlhost:$ctlport" < "$work/v2.tar"; then
    u2=$(unique_bytes)
    [ -n "$u1" ] && [ -n "$u2" ] && added[korvane]=$((u2 - u1))
    echo "   engine unique bytes: $u0 before, $u1 after v1, $u2 after v2"
    t0=$(now)
    if korvane_step "v2 restore" "$work/k-r2.log" restore --image bench-v2 --force -o "$work/k-v2.out"; then
      t1=$(now)
      compare "korvane (data mover)" "$work/k-v2.out" &&
        restore_mbps[korvane]=$(mbps "$v2_bytes" "$t0" "$t1")
    else
      failures=$((failures + 1))
    fi
  else
    failures=$((failures + 1))
  fi
  stop_sim

  echo
  echo "== korvane: vexa-sim, MI version 5 (restores through the bridge)"
  start_sim 5
  echo "   simulator on $simhost, control port $ctlhost:$ctlport"
  if korvane_step "v2 backup" "$work/b-v2.log" backup - --image bench-v2 --sim-control "$ctlhost:$ctlport" < "$work/v2.tar"; then
    t0=$(now)
    if korvane_step "v2 restore" "$work/b-r2.log" restore --image bench-v2 --force -o "$work/b-v2.out"; then
      t1=$(now)
      compare "korvane (bridge)" "$work/b-v2.out" &&
        restore_mbps[bridge]=$(mbps "$v2_bytes" "$t0" "$t1")
    else
      failures=$((failures + 1))
    fi
  else
    failures=$((failures + 1))
  fi
  stop_sim
fi

# ---- restic and borg ---------------------------------------------------------

# peer_step WHAT COMMAND...: runs a peer's command with its output in the
# work directory; a failure is shown and counted.
peer_step() {
  local what=$1 rc=0
  shift
  "$@" 2> "$work/peer.err" || rc=$?
  if [ $rc -ne 0 ]; then
    echo "   $what: FAILED (exit $rc): $(tail -n 3 "$work/peer.err")" >&2
    failures=$((failures + 1))
  fi
  return $rc
}

if [ $run_peers -eq 1 ]; then
  echo
  echo "== restic $(restic version | awk '{print $2}'): backup --stdin, dump"
  export RESTIC_REPOSITORY="$work/restic"
  export RESTIC_PASSWORD="$password"
  export RESTIC_CACHE_DIR="$work/restic-cache"
  peer_step "restic init" restic init -q || true
  t0=$(now)
  if peer_step "v1 backup" restic backup -q --stdin --stdin-filename data.tar < "$work/v1.tar"; then
    t1=$(now)
    backup_mbps[restic]=$(mbps "$v1_bytes" "$t0" "$t1")
  fi
  r1=$(du_bytes "$RESTIC_REPOSITORY")
  if peer_step "v2 backup" restic backup -q --stdin --stdin-filename data.tar < "$work/v2.tar"; then
    r2=$(du_bytes "$RESTIC_REPOSITORY")
    added[restic]=$((r2 - r1))
    t0=$(now)
    if peer_step "v2 restore" restic dump -q latest /data.tar > "$work/restic-v2.out"; then
      t1=$(now)
      compare "restic" "$work/restic-v2.out" &&
        restore_mbps[restic]=$(mbps "$v2_bytes" "$t0" "$t1")
    fi
  fi

  echo
  echo "== $(borg --version): create -, extract --stdout (no encryption)"
  export BORG_REPO="$work/borg"
  export BORG_BASE_DIR="$work/borg-base"
  peer_step "borg init" borg init -e none || true
  t0=$(now)
  if peer_step "v1 backup" borg create ::v1 - < "$work/v1.tar"; then
    t1=$(now)
    backup_mbps[borg]=$(mbps "$v1_bytes" "$t0" "$t1")
  fi
  g1=$(du_bytes "$BORG_REPO")
  if peer_step "v2 backup" borg create ::v2 - < "$work/v2.tar"; then
    g2=$(du_bytes "$BORG_REPO")
    added[borg]=$((g2 - g1))
    t0=$(now)
    if peer_step "v2 restore" borg extract --stdout ::v2 > "$work/borg-v2.out"; then
      t1=$(now)
      compare "borg" "$work/borg-v2.out" &&
        restore_mbps[borg]=$(mbps "$v2_bytes" "$t0" "$t1")
    fi
  fi
fi

# ---- the table -------------------------------------------------------------

echo
echo "== v1 $v1_bytes bytes, v2 $v2_bytes bytes ($edited files edited, 4 MiB added); MB = 10^6 bytes"
printf '%-22s %16s %20s %16s\n' "" "v1 backup MB/s" "bytes added by v2" "v2 restore MB/s"
row() { printf '%-22s %16s %20s %16s\n' "$1" "${2:--}" "${3:--}" "${4:--}"; }
if [ $run_korvane -eq 1 ]; then
  row "korvane (data mover)" "${backup_mbps[korvane]:-}" "${added[korvane]:-}" "${restore_mbps[korvane]:-}"
  row "korvane (bridge)" "" "" "${restore_mbps[bridge]:-}"
fi
if [ $run_peers -eq 1 ]; then
  row "restic" "${backup_mbps[restic]:-}" "${added[restic]:-}" "${restore_mbps[restic]:-}"
  row "borg" "${backup_mbps[borg]:-}" "${added[borg]:-}" "${restore_mbps[borg]:-}"
fi
if [ $run_korvane -eq 1 ] && [ $run_peers -eq 1 ]; then
  # verdict NAME VALUE COMPARISON LIMIT
  verdict() {
    local name=$1 value=$2 cmp=$3 limit=$4 met
    if [ "$value" = - ]; then
      met="not measured"
    else
      met=$(awk -v v="$value" -v l="$limit" -v c="$cmp" \
        'BEGIN { ok = (c == ">=") ? (v >= l) : (v <= l); print ok ? "met" : "MISSED" }')
    fi
    printf '   %-44s %6s (target %s %s): %s\n' "$name" "$value" "$cmp" "$limit" "$met"
  }
  echo "== Against the targets"
  verdict "v1 backup, korvane / restic" "$(ratio "${backup_mbps[korvane]:-}" "${backup_mbps[restic]:-}")" ">=" 1.5
  verdict "bytes added by v2, korvane / restic" "$(ratio "${added[korvane]:-}" "${added[restic]:-}")" "<=" 0.25
  verdict "v2 restore (data mover), korvane / borg" "$(ratio "${restore_mbps[korvane]:-}" "${restore_mbps[borg]:-}")" ">=" 1.5
fi
if [ $failures -ne 0 ]; then
  echo "backup_vs_peers: $failures step(s) failed or restored different bytes" >&2
  exit 1
fi
