#!/usr/bin/env bash
# Runs every test: the C++ suites under ctest (inside a private X display and
# D-Bus session, so window tests run headless), then the UI's node suites.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}

# Never touch a tmux server or display the caller may have.
unset TMUX TMUX_PANE

cleanup() {
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  for n in $(seq 90 120); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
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

if [ -f app/ui/package.json ]; then
  (cd app/ui && npm test --silent)
fi
