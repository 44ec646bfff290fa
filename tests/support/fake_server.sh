# Sourced by the platform tests, which set $fake (the test model server),
# $home and fail().
# start_fake_server SCRIPT [ARGS...]: starts the test model server with the
# script SCRIPT (JSON text or a file) on a port of its own, its log in
# $home/fake.log; sets port and fake_pid once it listens. A port another
# test took in the meantime is given up for the next one drawn.
start_fake_server() {
  local script=$1
  shift
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    QUILLET_FAKE_LLAMA=$script "$fake" --port "$port" "$@" 2>"$home/fake.log" &
    fake_pid=$!
    for _ in $(seq 1 100); do
      grep -q listening "$home/fake.log" 2>/dev/null && return 0
      kill -0 "$fake_pid" 2>/dev/null || break # it could not bind the port
      sleep 0.1
    done
    grep -q "couldn't bind" "$home/fake.log" || break
  done
  fail "the test model server did not start: $(cat "$home/fake.log")"
}
