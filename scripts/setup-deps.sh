#!/usr/bin/env bash
# Installs every Debian package the build, the run and the tests need (lists in
# deps/debian/*.txt). Idempotent and non-interactive, and it asks no other registry: what only
# the tests need from npm is scripts/setup-test-deps.sh, which the test command runs.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

install_debian_packages() {
  local wanted missing=() p
  mapfile -t wanted < <(cat "$here"/deps/debian/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
  # One query for all of them (a query per package cost a second at every run). dpkg-query
  # exits 1 when it knows none of some names, as on a fresh machine: that is an answer here,
  # not a failure (pipefail would otherwise end the script before it installs anything).
  local installed
  installed=$({ dpkg-query -W -f='${Package}\t${Status}\n' "${wanted[@]}" 2>/dev/null || true; } |
              awk -F'\t' '$2 == "install ok installed" {print $1}')
  for p in "${wanted[@]}"; do
    if ! grep -qxF "$p" <<<"$installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "setup-deps: installing ${#missing[@]} package(s): ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup-deps: must run as root to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

install_debian_packages
