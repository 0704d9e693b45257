#!/usr/bin/env bash
# Runs every test: the C++ suites under ctest (inside a private X display and
# D-Bus session, so window tests run headless), then the UI's node suites.
# UI_TESTS=0 runs the C++ suites only (a sanitizer build's second pass).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}

# Never touch a tmux server or display the caller may have.
unset TMUX TMUX_PANE

# What a sanitizer build (make asan, make tsan) reads; a plain build ignores
# them. Every finding fails its test, and leak stacks are unwound in full so
# the suppressions can name library frames exactly.
export ASAN_OPTIONS=${ASAN_OPTIONS:-fast_unwind_on_malloc=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

cleanup() {
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  for n in $(seq 90 120); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      # -noreset: a server that resets whenever its last client leaves
      # refuses the connections of the tests starting just then.
      Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
      XVFB_PID=$!
      export DISPLAY=":$n"
      for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
      break
    fi
  done
fi

run_ctest() {
  ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 300 "$@"
}

if command -v dbus-run-session >/dev/null; then
  export -f run_ctest; export BUILD
  dbus-run-session -- bash -c 'run_ctest "$@"' _ "$@"
else
  run_ctest "$@"
fi

if [ "${UI_TESTS:-1}" != 0 ] && [ -f app/ui/package.json ]; then
  (cd app/ui && npm test --silent)
fi
