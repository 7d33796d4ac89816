# Shared by the scripts in this folder: dependency set-up and one configure-and-build step.
# Sourced, not run.

set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
versions_file="$repo_root/deps/versions.txt"
deps_dir="$repo_root/.deps"
venv_dir="$deps_dir/venv"

log() { printf '[%s] %s\n' "$(basename "$0")" "$*" >&2; }

run_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else log "need root to run: $*"; return 1; fi
}

# Installs the pinned Debian packages that are missing. Installed ones are left alone, so a
# machine that already has everything never touches apt.
install_debian_packages() {
  local missing=() package version
  while read -r kind package version _; do
    [ "$kind" = debian ] || continue
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package=$version")
    fi
  done < "$versions_file"
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  run_as_root apt-get update -qq
  if ! run_as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    # The archive may have moved past a pinned revision; take its current one rather than fail.
    log "pinned versions unavailable, installing the archive's current ones"
    run_as_root apt-get install -y -qq --no-install-recommends "${missing[@]%%=*}"
  fi
}

# Installs Pinocchio's wheels, hash-checked, into a project-local virtual environment. A stamp
# of the pinned lines makes a second run instant.
install_python_wheels() {
  local requirements stamp
  requirements=$(awk '$1 == "python" { printf "%s==%s --hash=sha256:%s\n", $2, $3, $4 }' "$versions_file")
  stamp="$venv_dir/.pinned"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$requirements" ]; then return 0; fi
  log "installing Pinocchio into $venv_dir"
  rm -rf "$venv_dir"
  mkdir -p "$deps_dir"
  /usr/bin/python3 -m venv "$venv_dir"
  printf '%s\n' "$requirements" > "$deps_dir/requirements.txt"
  "$venv_dir/bin/python" -m pip install --quiet --disable-pip-version-check --no-deps \
    --require-hashes -r "$deps_dir/requirements.txt"
  printf '%s' "$requirements" > "$stamp"
}

setup_dependencies() {
  install_debian_packages
  install_python_wheels
}

# Prefix under which CMake finds Pinocchio, Eigen and Boost.
pinocchio_prefix() { "$venv_dir/bin/python" -m cmeel cmake 2>/dev/null; }

# Parallel jobs: the CMake and CTest variables when set, else one per core.
build_jobs() { printf '%s' "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"; }
test_jobs() { printf '%s' "${CTEST_PARALLEL_LEVEL:-$(nproc)}"; }

# configure_and_build <build dir> <build type> [extra CMake arguments...]
configure_and_build() {
  local build_dir=$1 build_type=$2 launcher=()
  shift 2
  # A compiler cache, where the machine has one, makes rebuilds of other checkouts cheap.
  if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S "$repo_root" -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE="$build_type" \
    -DCMAKE_PREFIX_PATH="$(pinocchio_prefix)" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    "${launcher[@]}" "$@" >/dev/null || return
  cmake --build "$build_dir" --parallel "$(build_jobs)"
}

# build_with_progress <build dir> <build type> [extra CMake arguments...]
# configure_and_build with its output kept in <build dir>/build.log: only a count of the build's
# steps is shown, and the whole log when the build fails.
build_with_progress() {
  local build_log="$1/build.log"
  mkdir -p "$1"
  log "building $1 (log: $build_log)"
  if ! configure_and_build "$@" 2>&1 | tee "$build_log" | show_build_steps; then
    cat "$build_log" >&2
    log "build failed"
    return 1
  fi
  log "build done: $(grep -c '^\[[0-9]*/[0-9]*\] ' "$build_log") steps run"
}

# Shows a Ninja build's progress on a terminal: one line that rewrites itself.
show_build_steps() {
  local line shown=false
  while IFS= read -r line; do
    [[ $line =~ ^\[([0-9]+/[0-9]+)\] ]] && [ -t 2 ] || continue
    printf '\r[%s] building: %s' "$(basename "$0")" "${BASH_REMATCH[1]}" >&2
    shown=true
  done
  if $shown; then printf '\n' >&2; fi
}
