#!/usr/bin/env bash
# The layering the code must keep, checked on the sources and the built files:
# the job knows nothing of the platform, the views or the app; no view reaches
# into the job's engine; what the views share holds no toolkit's window; the
# window module holds the window and nothing else; the program itself links no
# window toolkit.
# Usage: layering_test.sh SOURCE_DIR PROGRAM WINDOW_MODULE
set -euo pipefail
source_dir=$1 program=$2 module=$3
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if grep -rnE '#include "(window|app)/' "$source_dir/job"; then
  fail "job/ includes from window/ or app/"
fi
if grep -rn '#include "platform/' "$source_dir/job"; then
  fail "job/ includes from platform/"
fi
if grep -rln '#include "job/copy_job.h"' "$source_dir/window"; then
  fail "a view includes the job's engine"
fi
if grep -nE '#include "window/(wx|win32)/' "$source_dir"/window/*.h "$source_dir"/window/*.cpp; then
  fail "what every view shares includes one toolkit's window"
fi
if grep -rn '#include "window/win32/' "$source_dir/window/wx" ||
   grep -rn '#include "window/wx/' "$source_dir/window/win32"; then
  fail "one toolkit's window includes the other's"
fi
if nm -C "$module" | grep -E 'CopyJob|JobDisplay|PosixFileSystem'; then
  fail "the window module carries a copy of the job, the display or the platform layer"
fi
if ldd "$program" | grep -Ei 'wx_|gtk|gdk|libX11'; then
  fail "the program links a window toolkit"
fi
[ "$failed" -eq 0 ] && echo "layering kept"
exit "$failed"
