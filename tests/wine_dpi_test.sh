#!/usr/bin/env bash
# The Win32 window at the display scales 96, 144 and 192 dpi: sets LogPixels in
# the Wine prefix for each and runs the window test's cases that depend on the
# scale in a new process, which takes the scale from there: the make-up (every
# control's place, size, font and glyphs against window_layout.h scaled, and
# the minimum size), the failure list with 200 short and with 20 long failures
# (tooltip and list window on the screen, centred, Close, scroll bar), and the
# path strips cut in their middle.
# The prefix's setting is put back afterwards. Runs alone: every Wine program
# started meanwhile would get the changed scale.
# Usage: wine_dpi_test.sh path/to/win32_window_test.exe   (WINEPREFIX, DISPLAY set)
set -euo pipefail
test_program=$1
export WINEDEBUG=${WINEDEBUG:--all}
[ -n "${DISPLAY:-}" ] || { echo "SKIPPED: no display for Wine"; exit 77; }
key='HKCU\Control Panel\Desktop'
previous=$(wine reg query "$key" /v LogPixels 2>/dev/null | tr -d '\r' | awk '$1 == "LogPixels" {print $3}' || true)
restore() {
  if [ -n "$previous" ]; then
    wine reg add "$key" /v LogPixels /t REG_DWORD /d "$((previous))" /f >/dev/null 2>&1 || true
  else
    wine reg delete "$key" /v LogPixels /f >/dev/null 2>&1 || true
  fi
}
trap restore EXIT
scale_cases=Win32WindowTest.MakeUpFollowsTheDisplayScale:Win32WindowTest.EveryOneOf200FailuresCanBeReadAndCopied
scale_cases+=:Win32WindowTest.TwentyLongFailuresWrapWithinTheScreen
scale_cases+=:Win32WindowTest.PathStripsShowTheStartAndTheEndOfALongPath
for dpi in 96 144 192; do
  wine reg add "$key" /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  echo "== $dpi dpi"
  TERVIK_EXPECTED_DPI=$dpi timeout 120 wine "$test_program" \
    --gtest_filter="$scale_cases" --gtest_brief=1
done
echo "PASSED"
