#!/usr/bin/env bash
# The set-up's wait for the package lock, against a lock file of this test's own
# held as apt holds its own: an fcntl write lock (F_SETLK) over the whole file.
set -uo pipefail
waiter="$1"
scratch="$(mktemp -d)"
holder_pid=""
trap '[[ -n "$holder_pid" ]] && kill "$holder_pid" 2>/dev/null; rm -rf "$scratch"' EXIT
lock="$scratch/lock-frontend"
touch "$lock"
failures=0
fail() {
    echo "FAIL  $1"
    failures=$((failures + 1))
}
passes=0
pass() {
    echo "ok    $1"
    passes=$((passes + 1))
}

# Waits until the file has a line matching the pattern (a guard against a hang, not a timing).
until_line() {
    for ((i = 0; i < 600; i++)); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# Holds the lock until it is stopped; says "held" once it does.
hold() {
    (exec -a veldana-test-lock-holder perl -e '
        use Fcntl qw(F_SETLK F_WRLCK SEEK_SET);
        open(my $fh, "+<", $ARGV[0]) or die "open: $!";
        my $fl = pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0);
        fcntl($fh, F_SETLK, $fl) or die "lock: $!";
        $| = 1;
        print "held\n";
        sleep;
    ' "$lock" >"$scratch/held") &
    holder_pid=$!
    until_line "$scratch/held" held || {
        echo "the lock holder did not start" >&2
        exit 1
    }
}
release() {
    kill "$holder_pid"
    wait "$holder_pid" 2>/dev/null
    holder_pid=""
    rm -f "$scratch/held"
}
# A free lock, and a lock file that does not exist: on at once, saying nothing.
for what in free missing; do
    path="$lock"
    [[ "$what" == missing ]] && path="$scratch/no-such-lock"
    out="$("$waiter" --timeout 600 "$path" 2>&1)"
    rc=$?
    [[ $rc -eq 0 && -z "$out" ]] && pass "a $what lock: no wait" || fail "a $what lock: rc $rc, said: $out"
done

# Held, then released: it says it waits and for whom, and goes on once the lock is free.
hold
expected_pid="$holder_pid" # the subshell execs the holder, so this is the holder's own pid
"$waiter" --timeout 600 "$scratch/no-such-lock" "$lock" >"$scratch/out" 2>&1 &
waiter_pid=$!
if until_line "$scratch/out" "waiting for the package lock"; then
    release
    wait "$waiter_pid"
    rc=$?
    out="$(cat "$scratch/out")"
    [[ $rc -eq 0 ]] && pass "a released lock: it goes on" || fail "a released lock: rc $rc"
    [[ "$out" == *"waiting for the package lock $lock, held by process $expected_pid (veldana-test-lock-holder "* ]] &&
        pass "it names the holder's pid and command" || fail "the waiting line: $out"
    [[ "$(grep -c 'waiting for' <<<"$out")" -eq 1 ]] &&
        pass "one waiting line for one holder" || fail "waiting lines: $out"
else
    fail "no waiting line: $(cat "$scratch/out")"
    kill "$waiter_pid" 2>/dev/null
    release
fi

# Held past the bound: a clear sentence naming the holder, and a failure.
hold
expected_pid="$holder_pid"
out="$("$waiter" --timeout 1 "$lock" 2>&1)"
rc=$?
release
last="$(tail -1 <<<"$out")"
[[ $rc -eq 1 ]] && pass "a lock held past the bound fails" || fail "past the bound: rc $rc"
[[ "$last" == "setup: gave up after "*": $lock is still held by process $expected_pid (veldana-test-lock-holder"*"run scripts/setup again." ]] &&
    pass "the failure says who holds the lock and what to do" || fail "the failure sentence: $last"

echo "$passes passed, $failures failed"
((failures == 0))
