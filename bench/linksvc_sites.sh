# Two linkSvc sites over loopback TCP for the benches (sourced, not run): ALPHA in $work/A calls
# BETA in $work/B. The caller sets work (a temporary folder), ctl and svc (siteCtl and linkSvc)
# and an array pids that its exit trap ends.

site() { SITENET_PROGRAM_DIR="$work/$1/bin" "${@:2}"; }
cpu_seconds() {  # utime + stime of a process, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}
# Sleeps without starting a process: a read that times out on a pipe nobody writes to. A waiting
# loop that runs `sleep` (or `ls`) every few ms costs a fork and an exec each time, on this kind
# of virtual machine a good part of a core, taken from the services being measured.
exec {nap_fd}<> <(:)
nap() { read -rt "$1" -u "$nap_fd" || true; }
# True when the folder holds a file, looked at with the shell's glob (no process started).
has_files() {
  local f
  for f in "$1"/* "$1"/.[!.]*; do [ -e "$f" ] && return 0; done
  return 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

make_sites() {  # interval blockCount streaming debugLevel: ALPHA (calls) and BETA, fresh
  rm -rf "$work/A" "$work/B"
  mkdir -p "$work/A/bin" "$work/B/bin"
  local pa pb
  pa=$(free_port); pb=$(free_port)
  site A "$ctl" init ALPHA --id 1 --tcp-port "$pa" >/dev/null
  site A "$ctl" object add BETA --ip "127.0.0.1:$pb" >/dev/null
  site B "$ctl" init BETA --id 2 --tcp-port "$pb" >/dev/null
  beta_port=$pb
  site B "$ctl" object add ALPHA >/dev/null
  for s in A B; do
    printf '[common]\ntcpinterval=%s\ntcpblockCount=%s\ntcpStreaming=%s\ndebug level=%s\n' "$1" "$2" "$3" "$4" > "$work/$s/bin/linkSvc.ini"
  done
}

# Starts BETA's service and waits (at most 10 s) until it listens, then ALPHA's (started
# directly, not through the site function, so that the pids are the services themselves):
# pid_a, pid_b. Timed from start_alpha: an ALPHA that called before BETA listened would be
# refused and call again seconds later, and the round would measure that pause, not the link.
start_beta() {
  SITENET_PROGRAM_DIR="$work/B/bin" LD_PRELOAD="${preload:-}" "$svc" /selfrestart >/dev/null 2>&1 & pid_b=$!
  pids=("$pid_b")
  local n=0
  until ss -ltn "sport = :$beta_port" | grep -q LISTEN || [ $n -gt 500 ]; do nap 0.02; n=$((n + 1)); done
}
start_alpha() {
  SITENET_PROGRAM_DIR="$work/A/bin" LD_PRELOAD="${preload:-}" "$svc" /selfrestart >/dev/null 2>&1 & pid_a=$!
  pids+=("$pid_a")
}
stop_pair() {
  kill -TERM "$pid_a" "$pid_b"; wait "$pid_a" "$pid_b" 2>/dev/null || true
  pids=()
}

# Queues n messages of 4 KiB of random bytes from ALPHA to BETA, titled s1..sn.
queue_small() {
  local i
  for i in $(seq 1 "$1"); do
    head -c 4096 /dev/urandom > "$work/s.bin"
    site A "$ctl" send --to BETA --title "s$i" "$work/s.bin" >/dev/null
  done
}
# The folders where BETA files what it received and where ALPHA keeps what went out.
beta_inbox() { echo "$work/B/tsMdm/Msgs/00000002"; }

# Waits until the folder holds at least n files (at most 10 minutes) and prints the seconds since
# t0. A shell loop: an interpreter started for it would come late on a loaded machine and count
# its own start.
wait_files() {  # folder n t0
  local f end=$((SECONDS + 600))
  shopt -s nullglob
  while [ "$SECONDS" -lt "$end" ]; do
    f=("$1"/*)
    [ "${#f[@]}" -ge "$2" ] && break
    nap 0.003
  done
  local t1=$EPOCHREALTIME
  shopt -u nullglob
  awk -v t0="$3" -v t1="${t1/,/.}" 'BEGIN { printf "%.3f\n", t1 - t0 }'
}
