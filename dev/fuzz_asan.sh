#!/usr/bin/env bash
# The test suite and the fuzzer on the ASan/UBSan build of dev/sanitize.sh
# (build-asan/, leak checking on):
#   dev/fuzz_asan.sh [fuzzer seconds, default 120]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/dev/sanitize.sh"
"$root/dev/sanitize.sh" python3 "$root/dev/fuzz_api.py" --seconds "${1:-120}" --workers 2 --threads
