# Sourced by the platform tests, which set $fake (the test model server),
# $home and fail().
# start_fake_server SCRIPT [ARGS...]: starts the test model server with the
# script SCRIPT (JSON text or a file) on a port of its own, its log in
# $home/fake.log; sets port and fake_pid once it listens.
start_fake_server() {
  local script=$1
  shift
  port=$((20000 + RANDOM % 20000))
  QUILLET_FAKE_LLAMA=$script "$fake" --port "$port" "$@" 2>"$home/fake.log" &
  fake_pid=$!
  for _ in $(seq 1 100); do
    grep -q listening "$home/fake.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q listening "$home/fake.log" || fail "the test model server did not start"
}
