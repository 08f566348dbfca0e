# Shared by scripts/run, scripts/test and scripts/fuzz: install what is missing, configure, build.
# shellcheck shell=bash
set -euo pipefail
VARNIX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

VARNIX_PACKAGES=(
  zlib1g-dev libpng-dev libjpeg62-turbo-dev libfreetype-dev libharfbuzz-dev libfontconfig-dev
  fonts-dejavu-core fonts-liberation2 libfmt-dev libcli11-dev qt6-base-dev libgtest-dev
  libbenchmark-dev cmake ninja-build g++ pkg-config libjpeg-turbo-progs ccache python3
  qpdf poppler-utils ghostscript
)

# Installs the Debian packages that are missing (only as root; otherwise says what to install).
varnix_install_deps() {
  local missing=() p
  for p in "${VARNIX_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]} (install them with apt-get as root)" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# varnix_build DIR [cmake options...]: configure (once) and build.
# Compiles go through ccache when it is there: the three builds of a run share most sources with the
# previous run's, and paths are hashed relative to the checkout so that a fresh clone hits too.
varnix_build() {
  local dir=$1; shift
  local launcher=()
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$VARNIX_ROOT" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$VARNIX_ROOT" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)"
}
