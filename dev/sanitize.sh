#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ (BUILD_DIR overrides) and runs the test suite against that
# build, leak checking on:
#   dev/sanitize.sh                      # build, then the test suite
#   dev/sanitize.sh python3 dev/fuzz_api.py --seconds 60   # build, then any command
# CPython itself is not instrumented, so the sanitizer runtimes are preloaded
# into the interpreter (the interpreter's own binary, not a wrapper script:
# pyenv's shims are shell scripts, and bash leaks by design). Python objects
# are allocated with plain malloc (PYTHONMALLOC=malloc) so that the leak
# checker follows the pointers between them instead of losing them in
# pymalloc's arenas; dev/lsan.supp names what CPython and NumPy keep until
# exit on purpose. Any error, leak or undefined behaviour fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-asan}
python=$(python3 -c 'import sys; print(sys.executable)')
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -fno-sanitize=vptr"
if [ ! -f "$build/build.ninja" ]; then
  export CCACHE_BASEDIR="$root"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$python" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
    $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >/dev/null
fi
CCACHE_BASEDIR="$root" cmake --build "$build"
pkg="$build/pkg/larkspan"
rm -rf "$pkg" && mkdir -p "$pkg"
for f in "$root"/python/larkspan/*; do ln -s "$f" "$pkg/"; done
cp "$build"/larkspan*.so "$pkg/"

# The runtimes of the compiler that built the module.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
preload="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libubsan.so)"
# Reports go to files, one per process and named after its program: pytest
# captures what a test writes to standard error, and a sanitizer ends the
# process before pytest could show it. The reports of Python processes are
# printed at the end and fail the run; other programs that tests start (git)
# inherit the runtimes too, but their reports are not about this module.
reports="$build/reports"
rm -rf "$reports" && mkdir -p "$reports"
# Ray is hidden (its tests skip): it starts servers of its own that would
# inherit the preloaded runtimes and report their own faults and leaks.
mkdir -p "$build/noray/ray"
echo 'raise ModuleNotFoundError("No module named ray: Ray is not run under the sanitizers", name="ray")' >"$build/noray/ray/__init__.py"
sanitized() {
  env LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH="$build/pkg:$build/noray" \
    ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:log_path="$reports/asan":log_exe_name=1 \
    LSAN_OPTIONS=suppressions="$root/dev/lsan.supp":print_suppressions=0 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path="$reports/ubsan":log_exe_name=1 "$@"
}
status=0
if [ $# -gt 0 ]; then
  case "$1" in python|python3) shift; set -- "$python" "$@" ;; esac
  sanitized "$@" || status=$?
else
  sanitized "$python" -m pytest -q -p no:cacheprovider "$root/tests" || status=$?
fi
if compgen -G "$reports/*python*" >/dev/null; then
  cat "$reports"/*python* >&2
  echo "sanitize.sh: sanitizer reports above (kept in $reports)" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
