#!/usr/bin/env bash
# The real tervik.exe under Wine and Xvfb: mirrors a small tree (nested
# directories, non-ASCII names, a 20 MB file) and ends by itself with status 0;
# a second run replaces nothing; a run killed in the middle of a file leaves the
# old version and no temporary, and the next run converges; --version shows a
# message box and ends with status 0; a run with a missing argument, and one
# that meets a link inside the destination, keep the window open until OK is
# clicked and end with status 1.
# Usage: wine_smoke_test.sh path/to/tervik.exe path/to/win32_message_box_reader.exe
#        (WINEPREFIX set; 77 = skipped)
set -euo pipefail
exe=$1
message_box_reader=$2
export WINEDEBUG=${WINEDEBUG:--all} LC_ALL=C.UTF-8

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

command -v wine >/dev/null || skip "wine is not installed"
command -v Xvfb >/dev/null || skip "Xvfb is not installed"
[ -n "${WINEPREFIX:-}" ] || fail "WINEPREFIX is not set"

# Everything happens inside one private folder: Wine's drive Z: is the whole
# Linux root, so a path that came out wrong could write anywhere.
work=$(mktemp -d /tmp/tervik-wine-smoke.XXXXXX)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  case "$work" in /tmp/tervik-wine-smoke.*) rm -rf "$work" ;; esac
}
trap cleanup EXIT

# A display of our own, on the first free number.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || skip "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"

src="$work/källa"
dst="$work/mål"
mkdir -p "$src/a/b/c" "$src/ö ä/ß" "$src/empty dir"
: >"$src/empty"
head -c 1023 /dev/urandom >"$src/a/1023"
head -c 1025 /dev/urandom >"$src/a/b/1025"
echo "non-ASCII" >"$src/ö ä/ß/é ñ 日本.txt"
echo "deep" >"$src/a/b/c/deep.txt"
head -c 20000000 /dev/urandom >"$src/a/big 20MB.bin"
touch -d '2009-04-17 13:45:58' "$src/a/b/1025"

windows_path() { wine winepath -w "$1" 2>/dev/null | tr -d '\r'; }
src_w=$(windows_path "$src")
dst_w=$(windows_path "$dst")
case "$src_w" in Z:\\tmp\\tervik-wine-smoke.*) ;; *) fail "unexpected Windows path: $src_w" ;; esac

run() { timeout 120 wine "$exe" "$@"; }

# Sizes and whole-second stamps of every file, and the directories.
listing() { (cd "$1" && find . -mindepth 1 -printf '%y %P %s %TY%Tm%Td%TH%TM%.2TS\n' | grep -v '^d' | sort; find . -mindepth 1 -type d | sort); }
inodes() { (cd "$1" && find . -type f -printf '%P %i\n' | sort); }

status=0
run "$src_w" "$dst_w" || status=$?
[ "$status" -eq 0 ] || fail "first run ended with status $status"
diff -r "$src" "$dst" >/dev/null || fail "contents differ after the first run"
[ "$(listing "$src")" = "$(listing "$dst")" ] || {
  diff <(listing "$src") <(listing "$dst") || true
  fail "sizes or stamps differ after the first run"
}
before=$(inodes "$dst")
echo "first run: mirrored $(find "$dst" -type f | wc -l) files"

status=0
run "$src_w" "$dst_w" || status=$?
[ "$status" -eq 0 ] || fail "second run ended with status $status"
[ "$(inodes "$dst")" = "$before" ] || fail "the second run replaced files"
[ -z "$(find "$dst" -name '.tervik-*')" ] || fail "a temporary file was left behind"
echo "second run: nothing replaced"

# A run killed while it copies a large file: the system removes the temporary
# with the dead process's handle; the old version stays. The file is sparse at
# the source, so making it costs nothing; it is only large enough to be in the
# middle of its copy when the temporary is first seen.
echo "old version" >"$dst/a/large.bin"
touch -d '2001-01-01' "$dst/a/large.bin"
truncate -s 400M "$src/a/large.bin"
wine "$exe" "$src_w" "$dst_w" >/dev/null 2>&1 &
copy_pid=$!
seen=""
for _ in $(seq 3000); do
  if compgen -G "$dst/a/.tervik-*.tmp" >/dev/null; then seen=1; break; fi
  kill -0 "$copy_pid" 2>/dev/null || break
  sleep 0.01
done
kill -9 "$copy_pid" 2>/dev/null || true
wait "$copy_pid" 2>/dev/null || true
[ -n "$seen" ] || fail "the large file's temporary was never seen: the run ended first"
# The server closes the dead process's handles by itself, shortly after.
for _ in $(seq 50); do
  [ -z "$(find "$dst" -name '.tervik-*')" ] && break
  sleep 0.1
done
[ -z "$(find "$dst" -name '.tervik-*')" ] || fail "a killed run left a temporary: $(find "$dst" -name '.tervik-*')"
[ "$(cat "$dst/a/large.bin")" = "old version" ] || fail "a killed run did not leave the old version"
status=0
run "$src_w" "$dst_w" || status=$?
[ "$status" -eq 0 ] || fail "the run after a killed one ended with status $status"
cmp -s "$src/a/large.bin" "$dst/a/large.bin" || fail "the run after a killed one did not converge"
rm -f "$src/a/large.bin" "$dst/a/large.bin"
echo "killed run: old version kept, no temporary; the next run converged"

# Help and version come in a message box titled "tervik"; the program ends with 0.
wine "$exe" --version >/dev/null 2>&1 &
version_pid=$!
shown=$(timeout 60 wine "$message_box_reader" tervik 2>/dev/null | tr -d '\r') || fail "no message box for --version"
status=0
wait "$version_pid" || status=$?
case "$shown" in "tervik "*) ;; *) fail "the version box says: $shown" ;; esac
[ "$status" -eq 0 ] || fail "--version ended with status $status"
echo "version: \"$shown\", status 0"

# A run that reports errors keeps its window open until OK is clicked, then
# ends with status 1. Prints the status; fails when the window never shows or
# the run ends without OK.
run_until_ok() {
  local status=0 window="" pid
  run "$@" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 150); do
    window=$(xdotool search --name '^tervik\.2012' 2>/dev/null | head -1 || true)
    [ -n "$window" ] && break
    sleep 0.2
  done
  [ -n "$window" ] || fail "the window of a run with errors did not appear"
  # The window stays until OK, also after the job has ended.
  sleep 2
  kill -0 "$pid" 2>/dev/null || fail "a run with errors ended without OK"
  # The OK button sits where the Abort button was, at the window's lower left.
  xdotool mousemove --window "$window" 60 150 click 1
  wait "$pid" || status=$?
  echo "$status"
}

if ! command -v xdotool >/dev/null; then
  echo "SKIPPED part: xdotool is not installed, runs that wait for OK are not checked"
  echo "PASSED"
  exit 0
fi

status=$(run_until_ok "$src_w")
[ "$status" -eq 1 ] || fail "a rejected run ended with status $status after OK"
echo "rejected run: waited for OK, status 1"

# A link inside the destination, where a directory is needed, is never written
# through: the directory is reported, and nothing reaches the link's target.
outside="$work/outside"
mkdir "$outside"
rm -rf "$dst/a/b"
ln -s "$outside" "$dst/a/b"
status=$(run_until_ok "$src_w" "$dst_w")
[ "$status" -eq 1 ] || fail "a run meeting a link ended with status $status after OK"
[ -z "$(ls -A "$outside")" ] || fail "files were written through a link in the destination"
[ -L "$dst/a/b" ] || fail "the link in the destination was replaced"
echo "link in the destination: reported, nothing written through it"
echo "PASSED"
