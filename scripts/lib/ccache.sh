# shellcheck shell=bash
# Compiler cache for every build the scripts make, when ccache is installed
# (scripts/setup installs it). The cache lives in the user's home, so a clean
# clone in another folder reuses what earlier builds on this machine
# compiled: CCACHE_BASEDIR makes the paths inside the checkout relative, and
# CCACHE_NOHASHDIR keeps the build folder's own path out of the hash (line
# tables name it, which is harmless). An empty cache changes nothing but the
# first build's time; KELVARIN_NO_CCACHE=1 turns it off.
#
# Sets the array `cache_flags` for cmake's configure step.
cache_flags=()
if [ -z "${KELVARIN_NO_CCACHE:-}" ] && command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD"
  export CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
  cache_flags=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
