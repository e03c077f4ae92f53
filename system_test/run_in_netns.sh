#!/bin/bash
# Runs a program in a network namespace of its own, so that every socket of the deployment it
# starts (RTSP, web, MAVLink, the beacon's announcements, DDS) stays there: loopback, and a tap
# interface "payload0" (10.213.0.1/24) with no other end, because the MAVLink link waits for a
# usable local IPv4 address as on a payload. Reports the test skipped (exit 77) where this
# machine does not allow namespaces, failed under CI (cmake/test/missing_dependency.sh).
set -u
. "$(dirname "${BASH_SOURCE[0]}")/../cmake/test/missing_dependency.sh"
ip=""
for candidate in /usr/sbin/ip /sbin/ip /usr/bin/ip /bin/ip; do
  if [ -x "$candidate" ]; then ip=$candidate; break; fi
done
if [ -z "$ip" ]; then
  missing_dependency "run_in_netns.sh: the ip command (Debian package iproute2)"
fi
# Where the machine allows it, the program also gets a process namespace of its own, whose first
# process is a shell that waits for it: when that shell ends, or the runner is killed (a test
# timeout, a crash), the kernel ends every process the deployment left, so none outlives the
# test and loads the next one.
setup='"$0" link set lo up && "$0" tuntap add dev payload0 mode tap &&
  "$0" addr add 10.213.0.1/24 dev payload0 && "$0" link set payload0 up'
for flags in "-n -p -f --kill-child --mount-proc" "-r -n -p -f --kill-child --mount-proc" "-n" "-r -n"; do
  # shellcheck disable=SC2086
  if unshare $flags true 2>/dev/null; then
    case "$flags" in
      *-p*) # shellcheck disable=SC2086
            exec unshare $flags /bin/bash -c "$setup"' && { "$@"; exit $?; }' "$ip" "$@" ;;
      *)    # shellcheck disable=SC2086
            exec unshare $flags /bin/bash -c "$setup"' && exec "$@"' "$ip" "$@" ;;
    esac
  fi
done
missing_dependency "run_in_netns.sh: network namespaces (unshare -n, or -r -n) are not allowed here"
