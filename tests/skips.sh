#!/usr/bin/env bash
# skips.sh JUNIT ALLOWED: lists every test that a ctest run skipped, with its
# reason, from the run's JUnit report (ctest --output-junit JUNIT, with
# --test-output-size-passed large enough to keep whole outputs), and fails
# when one of them is not on the list ALLOWED of skips that are legitimate
# on this machine.
#
# A skipped test is one that ctest marked so (GoogleTest's "[  SKIPPED ]" or
# a script's exit status 77). Its reason is what it said: the line after
# GoogleTest's "FILE:LINE: Skipped", or the text after a script's "SKIP: ".
#
# ALLOWED holds one skip a line, "#" comments and blank lines aside:
#     NAME-PATTERN<TAB>REASON-REGEX
# A skip is allowed when its ctest name matches NAME-PATTERN (a shell
# pattern, as in case: * and ? and [...]) and its reason matches
# REASON-REGEX (an extended regular expression, as grep -E takes it,
# matched anywhere in the reason unless anchored with ^ and $).
set -euo pipefail
junit=$1
allowed=$2
[ -f "$junit" ] || { echo "skips.sh: no $junit: the run wrote no JUnit report" >&2; exit 2; }

# name<TAB>reason for each skipped test of the report.
skipped() {
    awk '
        function text(s) {
            gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
            gsub(/&amp;/, "\\&", s)
            return s
        }
        function done() {
            if (skip) print name "\t" (reason == "" ? "(no reason given)" : reason)
            skip = 0
        }
        /<testcase name="/ {
            done()
            name = $0
            sub(/^.*<testcase name="/, "", name)
            sub(/".*$/, "", name)
            name = text(name)
            sub(/  # GetParam\(\) = .*$/, "", name)
            reason = ""; next_is_reason = 0
            skip = $0 ~ /status="notrun"/
            next
        }
        /<skipped / { skip = 1 }
        { line = $0; sub(/^[ \t]*<system-out>/, "", line); line = text(line) }
        next_is_reason { reason = reason (reason == "" ? "" : "; ") line; next_is_reason = 0; next }
        line ~ /: Skipped$/ { next_is_reason = 1; next }
        line ~ /^SKIP: / && reason == "" { reason = substr(line, 7); next }
        /<\/testsuite>/ { done() }
    ' "$junit"
}

allowedSkip() {
    local name=$1 reason=$2 pattern regex
    while IFS=$'\t' read -r pattern regex; do
        case "$pattern" in '' | '#'*) continue ;; esac
        # shellcheck disable=SC2254 # the pattern is meant to match
        case "$name" in
            $pattern) grep -qE -- "$regex" <<<"$reason" && return 0 ;;
        esac
    done <"$allowed"
    return 1
}

status=0
count=0
while IFS=$'\t' read -r name reason; do
    count=$((count + 1))
    if allowedSkip "$name" "$reason"; then
        echo "skipped (allowed here): $name: $reason"
    else
        echo "SKIPPED, AND THIS MACHINE SHOULD RUN IT: $name: $reason"
        status=1
    fi
done < <(skipped)
echo "$count tests skipped (from $junit)"
[ "$status" -eq 0 ] || echo "FAIL: tests skipped here that are not on the list of allowed skips" >&2
exit "$status"
