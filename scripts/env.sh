# Shared settings for the build scripts (sourced).
export CCACHE_BASEDIR="$PWD"
# Debug info names the build directory; without this a fresh clone would miss the whole cache.
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/orvel-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export ORVEL_JOBS="${ORVEL_JOBS:-2}"
