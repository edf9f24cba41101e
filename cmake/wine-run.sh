#!/bin/sh
# Runs one Windows program under Wine for CTest. Its output goes through a file, not straight
# to CTest's pipe: Wine may leave a helper (the headless console host of a child that was
# terminated) holding the pipe open, and CTest would then wait on it after the test ended.
out=$(mktemp) || exit 1
wine "$@" </dev/null >"$out" 2>&1
status=$?
cat "$out"
rm -f "$out"
exit $status
