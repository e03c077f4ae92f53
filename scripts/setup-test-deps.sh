#!/usr/bin/env bash
# Installs what only the tests need beyond deps/debian: the test-only MAVLink ground-station peer
# (tools/mavlink_peer, node-mavlink from the npm registry, pinned by its package-lock.json), with
# Debian's nodejs and npm first. Run by scripts/test.sh, never by scripts/run.sh: a payload or a
# bench without the npm registry runs the system without it. Idempotent and non-interactive.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The peer is for tests only (LGPL, never shipped): a failure here warns; the tests that need
# it then fail under scripts/test.sh and CI, saying so, and skip elsewhere.
install_mavlink_peer() {
  local peer="$here/tools/mavlink_peer"
  if ! command -v npm >/dev/null 2>&1; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "setup-test-deps: warning: npm is missing and only root can install it; the MAVLink peer tests cannot run" >&2
      return 0
    fi
    echo "setup-test-deps: installing nodejs and npm"
    if ! (export DEBIAN_FRONTEND=noninteractive; apt-get update -qq &&
          apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null); then
      echo "setup-test-deps: warning: could not install nodejs/npm; the MAVLink peer tests cannot run" >&2
      return 0
    fi
  fi
  # Installed from this very lock file already: nothing to do.
  local stamp="$peer/node_modules/.installed-lock.sha256"
  local want
  want=$(sha256sum "$peer/package-lock.json" | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return 0
  fi
  echo "setup-test-deps: installing the MAVLink test peer (npm ci in tools/mavlink_peer)"
  if (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error >/dev/null); then
    echo "$want" >"$stamp"
  else
    echo "setup-test-deps: warning: npm ci failed in tools/mavlink_peer; the MAVLink peer tests cannot run" >&2
  fi
}

install_mavlink_peer
