#!/usr/bin/env bash
# Installs whatever the build and tests need and is missing. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(grep -v '^\s*#' scripts/deps.txt | sed '/^\s*$/d')
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js may come from elsewhere than Debian's archive (its npm bundled);
# only ask apt for it when the commands are missing.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web UI's packages, from its lock file.
if [ -f app/ui/package-lock.json ]; then
  stamp=app/ui/node_modules/.qm-lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s app/ui/package-lock.json "$stamp"; then
    (cd app/ui && npm ci --no-audit --no-fund --loglevel=error)
    cp app/ui/package-lock.json "$stamp"
  fi
fi
