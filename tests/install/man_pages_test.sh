#!/bin/bash
# Every flag in a tool's help (its own and each command's) is an entry of its
# manual page, and the page renders without warnings.
# Usage: man_pages_test.sh PROGRAM PAGE
set -u
program=$1 page=$2
fail() { echo "FAIL: $*"; exit 1; }

help=$("$program" --help) || fail "$program --help"
commands=$(sed -n '/^Commands:$/,/^$/s/^  \([a-z][a-z-]*\).*/\1/p' <<<"$help")
for c in $commands; do
    help+=$'\n'$("$program" "$c" --help) || fail "$program $c --help"
done
# The flags of the help entries ("  --flag ARG", "  -h, --help").
flags=$(grep -oE '^  (-[a-zA-Z], )?--[a-z0-9-]+' <<<"$help" | grep -oE -- '--[a-z0-9-]+' | sort -u)
[[ $(wc -l <<<"$flags") -ge 5 ]] || fail "too few flags found in the help of $program: $flags"
# The page's entries: the line after each .TP, its first word.
terms=$(sed -n '/^\.TP$/{n;p}' "$page" | sed 's/\\-/-/g; s/\\f[BIR]//g' | grep -oE -- '--[a-z0-9-]+' | sort -u)
missing=$(comm -23 <(echo "$flags") <(echo "$terms"))
[[ -z $missing ]] || fail "$page has no entry for: $missing"
for c in $commands; do
    sed 's/\\-/-/g' "$page" | grep -qx "\.SS $(basename "$program") $c" || fail "$page has no section for $c"
done
if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    [[ -z $warnings ]] || fail "groff warns on $page: $warnings"
fi
echo "ok: $(wc -l <<<"$flags") flags of $(basename "$program") in $page"
