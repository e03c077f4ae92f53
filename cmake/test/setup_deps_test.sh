#!/usr/bin/env bash
# scripts/setup-deps.sh on a machine that lacks packages: it installs exactly the missing ones
# and succeeds. The package tools are stand-ins on PATH that answer as Debian's do (dpkg-query
# exits 1 when it knows none of some names) and record what was asked.
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
# Only cmake and git are installed; every other name is unknown.
status=0
for a in "$@"; do
  case $a in
    -*) ;;
    cmake|git) printf '%s\tinstall ok installed\n' "$a" ;;
    *) echo "dpkg-query: no packages found matching $a" >&2; status=1 ;;
  esac
done
exit $status
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$APT_LOG"
STUB
cat >"$work/bin/id" <<'STUB'
#!/usr/bin/env bash
echo 0
STUB
chmod +x "$work/bin/"*
export APT_LOG="$work/apt.log"
if ! PATH="$work/bin:$PATH" bash "$root/scripts/setup-deps.sh" >"$work/out.log" 2>&1; then
  echo "setup-deps.sh failed on a machine that lacks packages:"; cat "$work/out.log"; exit 1
fi
wanted=$(cat "$root"/deps/debian/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
expected=$(grep -vxF -e cmake -e git <<<"$wanted" | tr '\n' ' ' | sed 's/ $//')
installed=$(grep '^install ' "$APT_LOG" | sed -e 's/^install -y -qq --no-install-recommends //')
if [ "$installed" != "$expected" ]; then
  echo "asked apt-get to install: '$installed'"; echo "expected: '$expected'"; exit 1
fi
grep -q '^update' "$APT_LOG" || { echo "no apt-get update before the install"; exit 1; }
echo "setup-deps.sh installed the $(wc -w <<<"$expected") missing packages"
