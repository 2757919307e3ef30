# Sourced by the benchmarks that time one volume in other forms (forms.sh,
# ewf.sh): installs their tools, builds or keeps bench-$size through run.sh,
# configures the Release build, and sets volumes, build, jobs and image.
# Needs root and size.

cd "$root"
volumes=${RAWTREE_BENCH_VOLUMES:-${XDG_CACHE_HOME:-$HOME/.cache}/rawtree-bench}
build=$root/build-bench
jobs=()
[ -n "${JOBS:-}" ] && jobs=(-j "$JOBS")

bash scripts/install-deps.sh bench

echo "== volume bench-$size (bench/run.sh builds or keeps it)"
VOLUMES_ONLY=1 SIZES=$size RAWTREE_BENCH_VOLUMES=$volumes bash bench/run.sh | sed -n '/^bench-/p'
image=$(ls -t "$volumes"/bench-"$size"-seed1-*.img | head -n 1)

echo "== build (Release)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAWTREE_TESTS=OFF -DRAWTREE_BENCH=ON > /dev/null
