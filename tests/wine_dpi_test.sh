#!/usr/bin/env bash
# The Win32 window at the display scales 96, 144 and 192 dpi: sets LogPixels in
# the Wine prefix for each and runs the window test's make-up case in a new
# process, which takes the scale from there and checks every control's place,
# size, font and glyphs against window_layout.h scaled (and the minimum size).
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
for dpi in 96 144 192; do
  wine reg add "$key" /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  echo "== $dpi dpi"
  TERVIK_EXPECTED_DPI=$dpi timeout 120 wine "$test_program" \
    --gtest_filter=Win32WindowTest.MakeUpFollowsTheDisplayScale --gtest_brief=1
done
echo "PASSED"
