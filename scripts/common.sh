# The preamble of the entry scripts (./run, ./test, ./benchmark, bench/run):
# sourced, never run. It sets bash's strict mode, moves to the repository's
# root and sets
#   root   the repository's root
#   jobs   the build's parallel jobs (GLTOOL_JOBS, else one per processor)
# and defines
#   gl_headless          exports an offscreen platform and a UTF-8 locale
#   gl_scratch_root      prints the folder for scratch folders (/tmp as root, so
#                        that the postgres user can reach a cluster there)
#   gl_port_in_use PORT  true when something listens on 127.0.0.1:PORT
#   gl_start_cluster DIR starts a throwaway PostgreSQL 15 cluster in DIR on a free
#                        loopback port in 56000-59999 and exports what
#                        scripts/pg-cluster prints (GLTOOL_TEST_PG_ADMIN); the
#                        port in gl_cluster_port
#   gl_build PRESET ...  builds the configured PRESET with $jobs jobs; further
#                        arguments go to cmake --build
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
jobs=${GLTOOL_JOBS:-$(nproc 2>/dev/null || echo 2)}

gl_headless() {
    export QT_QPA_PLATFORM=offscreen
    export LANG=C.UTF-8 LC_ALL=C.UTF-8
}

gl_scratch_root() {
    if [ "$(id -u)" = 0 ]; then echo /tmp; else echo "${TMPDIR:-/tmp}"; fi
}

gl_port_in_use() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

gl_start_cluster() {
    local dir=$1 tries port out
    for tries in 1 2 3 4 5 6 7 8; do
        port=$((56000 + RANDOM % 4000))
        gl_port_in_use "$port" && continue
        if out=$(scripts/pg-cluster start "$dir" "$port"); then
            eval "$out"
            gl_cluster_port=$port
            return 0
        fi
    done
    return 1
}

gl_build() {
    local preset=$1
    shift
    cmake --build --preset "$preset" -j "$jobs" "$@"
}
