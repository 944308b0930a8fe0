#!/bin/bash
# The generated bash completion of both tools, called as bash calls it
# (COMP_WORDS split at "=" as bash splits them), for a table of cases; and
# every flag of each tool's help is offered where any flag may be.
# Usage: completion_test.sh DIR (holding nas-host and nas-appliance) NAS_HOST NAS_APPLIANCE
set -u
dir=$1 nas_host=$2 nas_appliance=$3
fail() { echo "FAIL: $*"; exit 1; }
# shellcheck disable=SC1091
source "$dir/nas-host" || fail "source $dir/nas-host"
source "$dir/nas-appliance" || fail "source $dir/nas-appliance"

# What FUNCTION offers for the words, the last one being completed.
offered() {
    local function=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$function"
    echo "${COMPREPLY[*]}"
}

# function | words (| between them) | expected
cases=(
    "_nas_host|nas-host||support statx reserve clone doctor demo"
    "_nas_host|nas-host|cl|clone"
    "_nas_host|nas-host|clone|--gu|--guarded"
    "_nas_host|nas-host|statx|--gu|"
    "_nas_host|nas-host|--fs-type|N|NFS NFS41"
    "_nas_host|nas-host|--fs-type|=|NFS NFS41"
    "_nas_host|nas-host|--fs-type|=|NFS4|NFS41"
    "_nas_host|nas-host|--server|x|"
    "_nas_host|nas-host|--server|x|support||clonefile resvspace statx invalid"
    "_nas_host|nas-host|--server|=|x|--export|/vol|support|re|resvspace"
    "_nas_host|nas-host|demo|--|--quick --plugin --help"
    "_nas_host|nas-host|--json|doctor|--pro|--progress --probe-timeout-ms"
    "_nas_appliance|nas-appliance|--copy-mode||sync async"
    "_nas_appliance|nas-appliance|--owner-format|=|n|numeric names"
    "_nas_appliance|nas-appliance|--listen|127.0.0.5|--fault-dr|--fault-drop"
    "_nas_appliance|nas-appliance|--export||"
)
for c in "${cases[@]}"; do
    IFS='|' read -r -a f <<<"$c|"
    function=${f[0]}
    expected=${f[${#f[@]} - 1]}
    words=("${f[@]:1:${#f[@]}-2}")
    got=$(offered "$function" "${words[@]}")
    [[ $got == "$expected" ]] || fail "${words[*]}: offered '$got', expected '$expected'"
done

# Every flag of the help, offered for "--" before any command.
for t in "_nas_host $nas_host" "_nas_appliance $nas_appliance"; do
    read -r function program <<<"$t"
    want=$("$program" --help | grep -oE '^  (-[a-zA-Z], )?--[a-z0-9-]+' | grep -oE -- '--[a-z0-9-]+' | sort -u)
    got=$(offered "$function" "$(basename "$program")" -- | tr ' ' '\n' | sort -u)
    missing=$(comm -23 <(echo "$want") <(echo "$got"))
    [[ -n $want && -z $missing ]] || fail "$function does not offer: $missing"
done
echo "ok: ${#cases[@]} cases"
