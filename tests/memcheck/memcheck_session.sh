#!/usr/bin/env bash
# Runs a scripted session of the client under valgrind's memcheck against the
# simulator on a free loopback address. Fails on any memcheck error or
# definite leak. Arguments: the client, the simulator.
set -u
client=$1
sim=$2
work=$(mktemp -d)
trap 'kill -INT $sim_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# Another test may hold an address; take the first the simulator can bind.
sim_pid=""
for host in $(seq 230 250); do
  address=127.0.0.$host
  "$sim" --listen "$address" --rows 200 --busy 2 --busy-ms 20 2>"$work/sim.log" &
  sim_pid=$!
  for _ in $(seq 50); do
    grep -q listening "$work/sim.log" && break 2
    kill -0 $sim_pid 2>/dev/null || continue 2
    sleep 0.1
  done
done
grep -q listening "$work/sim.log" || { echo "simulator did not start"; exit 1; }

# Runs the client under memcheck with the input given; fails unless the run
# is clean and its output holds the text given. NAME names the files.
memcheck_run() {
  local name=$1 input=$2 expected=$3
  printf "$input" |
    timeout 120 valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
      --errors-for-leak-kinds=definite --show-leak-kinds=definite \
      "$client" "$address" >"$work/$name.out" 2>"$work/$name.valgrind"
  local status=$?
  grep -E "ERROR SUMMARY|definitely lost" "$work/$name.valgrind"
  if [ $status -ne 0 ] || ! grep -qF "$expected" "$work/$name.out"; then
    echo "memcheck run $name failed with status $status"
    cat "$work/$name.valgrind" "$work/$name.out"
    exit 1
  fi
}

memcheck_run session 's\ng 1 2\ni\nx ctl 2 5,5\nz ctl 10\ne 1 +\nk\nh\nq\n' "we are finished!"

# Type-only replies and one-byte payloads, from a controller of their own.
kill -INT $sim_pid 2>/dev/null
wait $sim_pid 2>/dev/null
"$(dirname "$0")/short_replies.py" "$address" >"$work/short.log" 2>&1 &
for _ in $(seq 50); do
  grep -q listening "$work/short.log" && break
  sleep 0.1
done
memcheck_run short_replies 's\ng\nr\ni\nx\nq\n' "(row_ctr = 2)"
echo "memcheck: no errors, no definite leaks"
