#!/usr/bin/env bash
# The run command's build yields every program a run starts: the build graph of the target
# scripts/run builds links the face sidecar beside the executable, so faces work on the
# first run with no other step.
set -uo pipefail
root="$1" build="$2" ninja="$3"
failures=0 passes=0
check() {
    if eval "$2"; then
        echo "ok    $1"
        passes=$((passes + 1))
    else
        echo "FAIL  $1"
        failures=$((failures + 1))
    fi
}
target="$(sed -n 's/^build_target=\(.*\)$/\1/p' "$root/scripts/run")"
check "scripts/run names its build target" '[[ -n "$target" ]]'
commands="$("$ninja" -C "$build" -t commands "$target" 2>&1)"
check "the build links the face sidecar beside veldana" \
    'grep -qE -- "-o (\./)?veldana-python-server( |$)" <<<"$commands"'
check "the build links veldana" 'grep -qE -- "-o (\./)?veldana( |$)" <<<"$commands"'
echo "$passes passed, $failures failed"
((failures == 0))
