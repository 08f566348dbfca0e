# Shared by the side-by-side comparisons: timing of whole commands with /usr/bin/time.
# shellcheck shell=bash
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
VARNIX=${VARNIX:-$ROOT/build/bin/varnix}
RUNS=${RUNS:-3}

need() {  # need PACKAGE COMMAND: installs the Debian package when the command is missing (as root)
  command -v "$2" >/dev/null 2>&1 && return 0
  [ "$(id -u)" -eq 0 ] || { echo "missing $2 (Debian package $1)" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$1" >/dev/null
}

# measure NAME CMD...: runs CMD $RUNS times after one warm-up; prints the median wall seconds and the
# median peak resident memory, and sets MEDIAN_WALL and MEDIAN_RSS_MB.
measure() {
  local name=$1; shift
  # Names of its own, so that an exported variable of the caller (such as out) is not shadowed
  # in the environment of the command being measured.
  local _m_walls=() _m_rss=() _m_i _m_fig _m_tf
  _m_tf=$(mktemp)
  "$@" >/dev/null 2>&1 || true
  for ((_m_i = 0; _m_i < RUNS; _m_i++)); do
    /usr/bin/time -o "$_m_tf" -f '%e %M' "$@" >/dev/null 2>/dev/null || true
    _m_fig=$(tail -n 1 "$_m_tf")
    _m_walls+=("${_m_fig% *}"); _m_rss+=("${_m_fig#* }")
  done
  rm -f "$_m_tf"
  MEDIAN_WALL=$(printf '%s\n' "${_m_walls[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  MEDIAN_RSS_MB=$(printf '%s\n' "${_m_rss[@]}" | sort -g | awk '{a[NR]=$1} END {printf "%.0f", a[int((NR+1)/2)]/1024}')
  printf '%-28s median %7.2f s   peak RSS %6s MB   (runs: %s)\n' "$name" "$MEDIAN_WALL" "$MEDIAN_RSS_MB" "${_m_walls[*]}"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
