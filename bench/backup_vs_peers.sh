#!/usr/bin/env bash
# Backup and restore through the plug-in beside restic and borg, on the same
# data, machine and run (`make bench-backup`; never part of `make test`).
#
#   bench/backup_vs_peers.sh [BUILD]
#
# Data, made at run time: v1 is a tar of about BENCH_DATA_MB (1024) MB of
# system files copied from /usr; v2 is the same tree with about 1% of its
# files edited in their middle and a new 4 MiB file of random bytes. Each
# tool, in each of BENCH_ROUNDS (3) interleaved rounds (korvane, restic,
# borg, then again), starts from an empty store, backs up v1 and then v2
# from standard input and restores v2 to standard output redirected into a
# file (so no tool syncs it: korvane-host's own -o FILE syncs before it
# renames), which is compared with v2 byte for byte:
#   korvane  korvane-host backup/restore through the multi-threaded plug-in
#            (defaults: client-side deduplication) against vexa-sim; the
#            default restore road (the data mover, MI version 10), and the
#            bridge's road on a second simulator reporting MI version 5
#            (BENCH_BRIDGE=0 leaves it out)
#   restic   restic backup --stdin / restic dump
#   borg     borg create - / borg extract --stdout (repository unencrypted)
# The plug-in runs with LEGACY_BACKUP_OPT=0: the pause a finished backup
# makes at its close is a setting for hosts of old, not part of the
# transfer, and the run prints it on its own line.
#
# Table (medians over the rounds): v1 and v2 backup MB/s; bytes v2 added
# (for korvane the compressed bytes the host sent, what the appliance
# stores, beside the engine's new unique logical bytes; for the peers their
# repository's growth on disk, compressed alike); v2 restore MB/s. For
# korvane also the CPU seconds per GB (10^9 bytes of the step's input) of
# the host process and of the simulator, from utime+stime of
# /proc/<pid>/stat (the host's and its busiest thread's, /proc/<pid>/task,
# read every 50 ms until it exits: the last ~50 ms escape; the simulator's
# whole and its busiest thread's over the step), korvane-host's
# peak RSS (VmHWM) and vexa-sim's RSS before and after the restore (as the
# host exits, and half a second later: the retrieve threads keep their run
# buffers until 200 ms without work); and the
# load average during the run. Ratios against restic and borg come from
# those medians of the same run. MB is 10^6 bytes; times are wall-clock
# around each command.
# Targets: v1 and v2 backup >= 1.5x restic, v2 adds <= restic's bytes,
# restore (default road) >= 1.5x borg; host <= 1.5 CPU-s per GB of v1 on
# its busiest thread, simulator <= 1; host peak RSS <= 256 MiB; the
# simulator's RSS after a restore no higher than before it.
#
# Environment: BENCH_DATA_MB (size of v1), BENCH_QUICK=1 (a quick look: 64
# MB and one round unless those are set), BENCH_ROUNDS, BENCH_DIR (parent of
# the work directory; default $TMPDIR or /tmp; about 7x the data size must
# be free), BENCH_KEEP=1 (keep the work directory), BENCH_ONLY=peers or
# korvane (run one half), BENCH_BRIDGE=0, BENCH_SIM_ARGS (more vexa-sim
# flags).
set -euo pipefail

build=${1:-build}
if [ "${BENCH_QUICK:-0}" = 1 ]; then
  data_mb=${BENCH_DATA_MB:-64}
  rounds=${BENCH_ROUNDS:-1}
else
  data_mb=${BENCH_DATA_MB:-1024}
  rounds=${BENCH_ROUNDS:-3}
fi
bridge=${BENCH_BRIDGE:-1}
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
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS wants a whole number, not \"$rounds\""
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
for t in tar cmp dd du df awk sort getconf; do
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
hz=$(getconf CLK_TCK)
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

# One figure per metric, tool and round ("v1,korvane,2"); medians at the end.
declare -A fig
# put METRIC TOOL VALUE: the current round's figure.
put() { fig["$1,$2,$round"]=$3; }
# median METRIC TOOL: the median over the rounds that measured it, or "-".
median() {
  local r values=()
  for ((r = 1; r <= rounds; r++)); do
    [ -z "${fig[$1,$2,$r]:-}" ] || values+=("${fig[$1,$2,$r]}")
  done
  if [ ${#values[@]} -eq 0 ]; then
    echo -
    return
  fi
  printf '%s\n' "${values[@]}" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The load average (1 minute) after each step, for its range and median.
loads=()
note_load() { loads+=("$(cut -d' ' -f1 /proc/loadavg)"); }
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- process figures from /proc ---------------------------------------------

# cpu_ticks PID: utime+stime of the process, in clock ticks.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
# rss_kib PID FIELD: VmRSS or VmHWM of the process in KiB.
rss_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
# The readings below run every 50 ms beside the processes they measure, on
# the cores those were given, so they fork nothing: a cat and an awk per
# reading (and a sleep) took about a third of three cores in a first backup.
# stat_ticks FILE: utime+stime of one /proc stat file in REPLY; false when
# it cannot be read (the thread or process is gone).
# The fields are counted from the one that ends the command name (which may
# hold blanks); a here-string per file cost half a millisecond each.
stat_ticks() {
  local -a f
  local k=1
  REPLY=0
  { read -r -a f < "$1"; } 2> /dev/null || return 1
  while [ "$k" -lt "${#f[@]}" ] && [[ "${f[k]}" != *")" ]]; do k=$((k + 1)); done
  REPLY=$((f[k + 12] + f[k + 13]))
}
# process_sample PID: sets sample_ticks, sample_busiest and sample_hwm:
# utime+stime of the process and of its busiest thread, and its peak RSS in
# KiB (0 for what could not be read).
process_sample() {
  local f k v rest status_fd
  sample_ticks=0
  sample_busiest=0
  sample_hwm=0
  if stat_ticks "/proc/$1/stat"; then sample_ticks=$REPLY; fi
  for f in /proc/"$1"/task/*/stat; do
    if stat_ticks "$f" && [ "$REPLY" -gt "$sample_busiest" ]; then sample_busiest=$REPLY; fi
  done
  if { exec {status_fd}< "/proc/$1/status"; } 2> /dev/null; then
    while read -r k v rest <&"$status_fd"; do
      if [ "$k" = VmHWM: ]; then sample_hwm=$v; fi
    done
    exec {status_fd}<&-
  fi
}
# pause_50ms: waits 50 ms without a process (a read on a pipe nobody writes).
exec {pause_fd}<> <(:)
pause_50ms() { read -r -t 0.05 -u "$pause_fd" _ || true; }
# per_gb TICKS BYTES: CPU seconds per 10^9 bytes, two decimals.
per_gb() { awk -v t="$1" -v b="$2" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz / (b / 1e9) }'; }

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
  printf 'DEBUG_LEVEL=ERROR\nLEGACY_BACKUP_OPT=0\n' > "$conf_dir/korvane.conf"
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

# thread_ticks PID: "TID TICKS" (utime+stime) of each of its threads.
# thread_ticks PID ARRAY: ARRAY[TID]=utime+stime of each of its threads
# (forking nothing, as process_sample).
thread_ticks() {
  local f
  local -n into=$2
  for f in /proc/"$1"/task/*; do
    # shellcheck disable=SC2034  # into names the caller's array
    if stat_ticks "$f/stat"; then into[${f##*/}]=$REPLY; fi
  done
}

# korvane_step WHAT LOG INPUT COMMAND ARGS...: the harness against the
# simulator, reading INPUT (or nothing for "-"), its output (progress,
# figures, plug-in lines) in LOG. Sets step_secs, host_ticks,
# host_busiest (ticks of its busiest thread), host_hwm (KiB), sim_ticks and
# sim_busiest (the simulator's busiest thread over the step: its threads are
# read with the host's, as a connection's thread ends with the step); shows
# the harness's last lines and answers its exit status. With step_out set,
# the harness's standard output goes there instead and LOG takes its
# standard error (a restore to "-o -").
korvane_step() {
  local what=$1 log=$2 input=$3 rc=0 hpid t0 t1 s0 tid ticks
  local -A sim_base=() sim_last=()
  shift 3
  [ "$input" != - ] || input=/dev/null
  s0=$(cpu_ticks "$simpid")
  thread_ticks "$simpid" sim_base
  t0=$(now)
  if [ -n "${step_out:-}" ]; then
    "$host" "$@" --plugin "$lib" --user "$user" --server "Korvane:srv1:$simhost" --lsu lsu1 \
      < "$input" > "$step_out" 2> "$log" &
  else
    "$host" "$@" --plugin "$lib" --user "$user" --server "Korvane:srv1:$simhost" --lsu lsu1 \
      < "$input" > "$log" 2>&1 &
  fi
  hpid=$!
  host_ticks=0
  host_busiest=0
  host_hwm=0
  # The last look before it exits: its figures go with the process (a
  # zombie's read as nothing, so the largest seen is kept).
  while kill -0 "$hpid" 2> /dev/null; do
    process_sample "$hpid"
    [ "$sample_ticks" -le "$host_ticks" ] || host_ticks=$sample_ticks
    [ "$sample_busiest" -le "$host_busiest" ] || host_busiest=$sample_busiest
    [ "$sample_hwm" -le "$host_hwm" ] || host_hwm=$sample_hwm
    thread_ticks "$simpid" sim_last
    pause_50ms
  done
  wait "$hpid" || rc=$?
  t1=$(now)
  step_secs=$(awk -v s="$t0" -v e="$t1" 'BEGIN { print e - s }')
  sim_ticks=$(($(cpu_ticks "$simpid") - s0))
  thread_ticks "$simpid" sim_last
  sim_busiest=0
  for tid in "${!sim_last[@]}"; do
    ticks=$((sim_last[$tid] - ${sim_base[$tid]:-0}))
    [ "$ticks" -le "$sim_busiest" ] || sim_busiest=$ticks
  done
  note_load
  echo "   $what: exit $rc; korvane-host said:"
  tail -n 4 "$log" | sed 's/^/     | /'
  return $rc
}

# korvane_figures WHAT BYTES: the step's CPU and memory figures.
korvane_figures() {
  put "host_cpu_$1" korvane "$(per_gb "$host_ticks" "$2")"
  put "host_thread_$1" korvane "$(per_gb "$host_busiest" "$2")"
  put "sim_cpu_$1" korvane "$(per_gb "$sim_ticks" "$2")"
  put "sim_thread_$1" korvane "$(per_gb "$sim_busiest" "$2")"
  put "host_hwm_$1" korvane "$((host_hwm / 1024))"
}

# sent_bytes LOG: the bytes the host sent, from its figures line.
sent_bytes() { sed -n 's/^ *sent \([0-9]*\) bytes for.*/\1/p' "$1" | tail -n 1; }

korvane_round() {
  local u1 u2 before after
  echo
  echo "== round $round, korvane: vexa-sim, MI version 10 (restores over the data mover)"
  start_sim 10
  echo "   simulator on $simhost, control port $ctlhost:$ctlport"
  if korvane_step "v1 backup" "$work/k-v1.log" "$work/v1.tar" backup - --image bench-v1 \
    --sim-control "$ctlhost:$ctlport"; then
    put v1 korvane "$(mbps "$v1_bytes" 0 "$step_secs")"
    korvane_figures v1 "$v1_bytes"
  else
    failures=$((failures + 1))
  fi
  u1=$(unique_bytes)
  if korvane_step "v2 backup" "$work/k-v2.log" "$work/v2.tar" backup - --image bench-v2 \
    --sim-control "$ctlhost:$ctlport"; then
    put v2 korvane "$(mbps "$v2_bytes" 0 "$step_secs")"
    korvane_figures v2 "$v2_bytes"
    u2=$(unique_bytes)
    [ -z "$u1" ] || [ -z "$u2" ] || put unique korvane $((u2 - u1))
    put added korvane "$(sent_bytes "$work/k-v2.log")"
    before=$(rss_kib "$simpid" VmRSS)
    if step_out="$work/k-v2.out" korvane_step "v2 restore" "$work/k-r2.log" - \
      restore --image bench-v2 -o -; then
      after=$(rss_kib "$simpid" VmRSS)
      put sim_rss_exit korvane $((after / 1024))
      # The retrieve threads give their run buffers back after 200 ms
      # without work: what the restore left is read once that has passed.
      for _ in 1 2 3 4 5 6 7 8 9 10; do pause_50ms; done
      after=$(rss_kib "$simpid" VmRSS)
      put sim_rss_before korvane $((before / 1024))
      put sim_rss_after korvane $((after / 1024))
      korvane_figures restore "$v2_bytes"
      compare "korvane (data mover)" "$work/k-v2.out" &&
        put restore korvane "$(mbps "$v2_bytes" 0 "$step_secs")"
    else
      failures=$((failures + 1))
    fi
  else
    failures=$((failures + 1))
  fi
  stop_sim
  [ "$bridge" = 1 ] || return 0

  echo
  echo "== round $round, korvane: vexa-sim, MI version 5 (restores through the bridge)"
  start_sim 5
  echo "   simulator on $simhost, control port $ctlhost:$ctlport"
  if korvane_step "v2 backup" "$work/b-v2.log" "$work/v2.tar" backup - --image bench-v2 \
    --sim-control "$ctlhost:$ctlport"; then
    if step_out="$work/b-v2.out" korvane_step "v2 restore" "$work/b-r2.log" - \
      restore --image bench-v2 -o -; then
      compare "korvane (bridge)" "$work/b-v2.out" &&
        put restore bridge "$(mbps "$v2_bytes" 0 "$step_secs")"
    else
      failures=$((failures + 1))
    fi
  else
    failures=$((failures + 1))
  fi
  stop_sim
}

# ---- restic and borg ---------------------------------------------------------

# peer_step WHAT COMMAND...: runs a peer's command with its output in the
# work directory; a failure is shown and counted. Sets step_secs.
peer_step() {
  local what=$1 rc=0 t0 t1
  shift
  t0=$(now)
  "$@" 2> "$work/peer.err" || rc=$?
  t1=$(now)
  step_secs=$(awk -v s="$t0" -v e="$t1" 'BEGIN { print e - s }')
  note_load
  if [ $rc -ne 0 ]; then
    echo "   $what: FAILED (exit $rc): $(tail -n 3 "$work/peer.err")" >&2
    failures=$((failures + 1))
  fi
  return $rc
}

restic_round() {
  local r1 r2
  echo
  echo "== round $round, restic $(restic version | awk '{print $2}'): backup --stdin, dump"
  export RESTIC_REPOSITORY="$work/restic"
  export RESTIC_PASSWORD="$password"
  export RESTIC_CACHE_DIR="$work/restic-cache"
  rm -rf "$RESTIC_REPOSITORY" "$RESTIC_CACHE_DIR"
  peer_step "restic init" restic init -q || return 0
  if peer_step "v1 backup" restic backup -q --stdin --stdin-filename data.tar < "$work/v1.tar"; then
    put v1 restic "$(mbps "$v1_bytes" 0 "$step_secs")"
  fi
  r1=$(du_bytes "$RESTIC_REPOSITORY")
  if peer_step "v2 backup" restic backup -q --stdin --stdin-filename data.tar < "$work/v2.tar"; then
    put v2 restic "$(mbps "$v2_bytes" 0 "$step_secs")"
    r2=$(du_bytes "$RESTIC_REPOSITORY")
    put added restic $((r2 - r1))
    if peer_step "v2 restore" restic dump -q latest /data.tar > "$work/restic-v2.out"; then
      compare "restic" "$work/restic-v2.out" &&
        put restore restic "$(mbps "$v2_bytes" 0 "$step_secs")"
    fi
  fi
}

borg_round() {
  local g1 g2
  echo
  echo "== round $round, $(borg --version): create -, extract --stdout (no encryption)"
  export BORG_REPO="$work/borg"
  export BORG_BASE_DIR="$work/borg-base"
  rm -rf "$BORG_REPO" "$BORG_BASE_DIR"
  peer_step "borg init" borg init -e none || return 0
  if peer_step "v1 backup" borg create ::v1 - < "$work/v1.tar"; then
    put v1 borg "$(mbps "$v1_bytes" 0 "$step_secs")"
  fi
  g1=$(du_bytes "$BORG_REPO")
  if peer_step "v2 backup" borg create ::v2 - < "$work/v2.tar"; then
    put v2 borg "$(mbps "$v2_bytes" 0 "$step_secs")"
    g2=$(du_bytes "$BORG_REPO")
    put added borg $((g2 - g1))
    if peer_step "v2 restore" borg extract --stdout ::v2 > "$work/borg-v2.out"; then
      compare "borg" "$work/borg-v2.out" &&
        put restore borg "$(mbps "$v2_bytes" 0 "$step_secs")"
    fi
  fi
}

# ---- the rounds, interleaved ---------------------------------------------------

echo
echo "== host-compatibility setting: LEGACY_BACKUP_OPT=0 (no pause at a finished backup's close)"
for ((round = 1; round <= rounds; round++)); do
  [ $run_korvane -eq 0 ] || korvane_round
  if [ $run_peers -eq 1 ]; then
    restic_round
    borg_round
  fi
done

# ---- the tables --------------------------------------------------------------

echo
echo "== v1 $v1_bytes bytes, v2 $v2_bytes bytes ($edited files edited, 4 MiB added); MB = 10^6 bytes"
echo "== medians of $rounds round(s); load average (1 min) $(printf '%s\n' "${loads[@]}" | sort -g |
  awk '{ v[NR] = $1 } END { printf "from %s to %s, median %s", v[1], v[NR], v[int((NR + 1) / 2)] }') (at the start: $load_start)"
fmt='%-22s %10s %10s %18s %18s %12s\n'
# shellcheck disable=SC2059  # the format is ours
printf "$fmt" "" "v1 MB/s" "v2 MB/s" "v2 added (stored)" "v2 new unique" "restore MB/s"
# shellcheck disable=SC2059
row() { printf "$fmt" "$1" "${2:--}" "${3:--}" "${4:--}" "${5:--}" "${6:--}"; }
if [ $run_korvane -eq 1 ]; then
  row "korvane (data mover)" "$(median v1 korvane)" "$(median v2 korvane)" \
    "$(median added korvane)" "$(median unique korvane)" "$(median restore korvane)"
  [ "$bridge" = 1 ] && row "korvane (bridge)" "" "" "" "" "$(median restore bridge)"
fi
if [ $run_peers -eq 1 ]; then
  row "restic" "$(median v1 restic)" "$(median v2 restic)" "$(median added restic)" "" \
    "$(median restore restic)"
  row "borg" "$(median v1 borg)" "$(median v2 borg)" "$(median added borg)" "" \
    "$(median restore borg)"
fi
if [ $run_korvane -eq 1 ]; then
  echo "== korvane's processes (CPU seconds per GB of the step's input; MiB)"
  fmt2='%-34s %10s %10s %10s\n'
  # shellcheck disable=SC2059
  printf "$fmt2" "" "v1 backup" "v2 backup" "restore"
  for m in host_cpu host_thread sim_cpu sim_thread host_hwm; do
    case $m in
      host_cpu) name="korvane-host CPU s/GB" ;;
      host_thread) name="korvane-host busiest thread s/GB" ;;
      sim_cpu) name="vexa-sim CPU s/GB" ;;
      sim_thread) name="vexa-sim busiest thread s/GB" ;;
      host_hwm) name="korvane-host peak RSS MiB" ;;
    esac
    # shellcheck disable=SC2059
    printf "$fmt2" "$name" "$(median "${m}_v1" korvane)" "$(median "${m}_v2" korvane)" \
      "$(median "${m}_restore" korvane)"
  done
  echo "   vexa-sim RSS around the restore: $(median sim_rss_before korvane) MiB before, $(median sim_rss_exit korvane) MiB as the host exits, $(median sim_rss_after korvane) MiB half a second later"
fi

# verdict NAME VALUE COMPARISON LIMIT
verdict() {
  local name=$1 value=$2 cmp=$3 limit=$4 met
  if [ "$value" = - ]; then
    met="not measured"
  else
    met=$(awk -v v="$value" -v l="$limit" -v c="$cmp" \
      'BEGIN { ok = (c == ">=") ? (v >= l) : (v <= l); print ok ? "met" : "MISSED" }')
  fi
  printf '   %-48s %8s (target %s %s): %s\n' "$name" "$value" "$cmp" "$limit" "$met"
}
if [ $run_korvane -eq 1 ] && [ $run_peers -eq 1 ]; then
  echo "== Ratios (medians of the same run)"
  for peer in restic borg; do
    printf '   korvane / %-6s v1 %s, v2 %s, v2 added %s, restore %s\n' "$peer" \
      "$(ratio "$(median v1 korvane)" "$(median v1 $peer)")" \
      "$(ratio "$(median v2 korvane)" "$(median v2 $peer)")" \
      "$(ratio "$(median added korvane)" "$(median added $peer)")" \
      "$(ratio "$(median restore korvane)" "$(median restore $peer)")"
  done
  echo "== Against the targets"
  verdict "v1 backup, korvane / restic" "$(ratio "$(median v1 korvane)" "$(median v1 restic)")" ">=" 1.5
  verdict "v2 backup, korvane / restic" "$(ratio "$(median v2 korvane)" "$(median v2 restic)")" ">=" 1.5
  verdict "bytes added by v2 (stored), korvane / restic" \
    "$(ratio "$(median added korvane)" "$(median added restic)")" "<=" 1
  verdict "v2 restore (data mover), korvane / borg" \
    "$(ratio "$(median restore korvane)" "$(median restore borg)")" ">=" 1.5
fi
if [ $run_korvane -eq 1 ]; then
  verdict "korvane-host busiest thread, CPU s/GB of v1" "$(median host_thread_v1 korvane)" "<=" 1.5
  verdict "vexa-sim, CPU s/GB of v1" "$(median sim_cpu_v1 korvane)" "<=" 1
  verdict "vexa-sim busiest thread, CPU s/GB of v1" "$(median sim_thread_v1 korvane)" "<=" 1
  verdict "korvane-host peak RSS MiB (v1)" "$(median host_hwm_v1 korvane)" "<=" 256
  verdict "vexa-sim RSS after the restore - before, MiB" \
    "$(awk -v a="$(median sim_rss_after korvane)" -v b="$(median sim_rss_before korvane)" \
      'BEGIN { if (a == "-" || b == "-") print "-"; else print a - b }')" "<=" 0
fi
if [ $failures -ne 0 ]; then
  echo "backup_vs_peers: $failures step(s) failed or restored different bytes" >&2
  exit 1
fi
