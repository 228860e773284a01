#!/usr/bin/env bash
# The Debian packages as a user meets them: built by scripts/make-package,
# installed with apt-get, run from PATH headless and in the window under Xvfb,
# then removed again. Usage: package_test.sh WORK_DIR
# Exits 77 (skipped, with the reason) where the machine refuses to install.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work="$1"
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
command -v apt-get >/dev/null || skip "no apt-get on this machine"
if dpkg -s tervik >/dev/null 2>&1; then
  skip "a tervik package is installed already; the test would replace it"
fi

rm -rf "$work"
mkdir -p "$work"
"$here/scripts/make-package" "$work/build" >/dev/null
program_deb=$(ls "$work"/build/tervik_*.deb)
window_deb=$(ls "$work"/build/tervik-window_*.deb)

xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tervik tervik-window >/dev/null 2>&1 || true
}
trap cleanup EXIT

# The program alone says what it needs, and does not need the window toolkit.
dpkg-deb -f "$program_deb" Depends | grep -q libc6
if dpkg-deb -f "$program_deb" Depends | grep -qi 'wx\|gtk'; then
  echo "FAIL: the program package depends on the window toolkit"; exit 1
fi
dpkg-deb -f "$program_deb" Recommends | grep -q tervik-window
dpkg-deb -f "$window_deb" Depends | grep -q 'libwx'

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$program_deb" "$window_deb" >/dev/null
[ "$(command -v tervik)" = /usr/bin/tervik ]
tervik --version | grep -q '^tervik '
[ -e /usr/lib/tervik/tervik-window.so ]
[ -e /usr/share/man/man1/tervik.1 ] || [ -e /usr/share/man/man1/tervik.1.gz ]

mkdir -p "$work/src/sub"
echo one >"$work/src/a"
echo two >"$work/src/sub/b"

# Headless: the terminal view, one "ok: " line.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY tervik "$work/src" "$work/dst-headless")
[ "$out" = "ok: $work/src $work/dst-headless" ]
diff -r "$work/src" "$work/dst-headless"

# In the window: its report shows it ran there.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
[ -s "$display_file" ] || skip "Xvfb did not start"
DISPLAY=":$(head -1 "$display_file")" TERVIK_WINDOW_REPORT="$work/report" \
  tervik "$work/src" "$work/dst-window" >/dev/null
rm -f "$display_file"
grep -q '^phase=finished' "$work/report"
diff -r "$work/src" "$work/dst-window"

DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tervik tervik-window >/dev/null
if dpkg -s tervik >/dev/null 2>&1 || dpkg -s tervik-window >/dev/null 2>&1; then
  echo "FAIL: the packages are still installed"; exit 1
fi
[ ! -e /usr/bin/tervik ]
echo "package test passed"
