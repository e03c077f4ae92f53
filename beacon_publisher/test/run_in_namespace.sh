#!/bin/bash
# Runs a test program in namespaces of its own, or reports it skipped (exit 77) where this
# machine does not allow them, failed under CI (cmake/test/missing_dependency.sh).
#   run_in_namespace.sh net PROGRAM ARGS...   new network namespace (unshare -n, else -rn)
#   run_in_namespace.sh pid PROGRAM ARGS...   new pid namespace with its own /proc
set -u
. "$(dirname "${BASH_SOURCE[0]}")/../../cmake/test/missing_dependency.sh"
mode=$1
shift
case "$mode" in
  # Root needs no user namespace (where one cannot be made, as in a chroot).
  net) candidates=("-n" "-r -n") ;;
  # Without CAP_SYS_ADMIN a user namespace grants it inside.
  pid) candidates=("--pid --fork --mount-proc --kill-child" "-r --pid --fork --mount-proc --kill-child") ;;
  *) echo "run_in_namespace.sh: unknown mode '$mode'" >&2; exit 2 ;;
esac
for flags in "${candidates[@]}"; do
  # shellcheck disable=SC2086
  if unshare $flags true 2>/dev/null; then
    exec unshare $flags "$@"
  fi
done
missing_dependency "namespaces ($mode) are not allowed here (unshare)"
