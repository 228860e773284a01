#!/usr/bin/env bash
# The layering the code must keep, checked on the sources and the built files:
# the job knows nothing of the platform, the views or the app; no include runs
# back up (the platform layer knows no view and no app, the views no app and
# no system's layer, one system's layer nothing of the other's); no view
# reaches into the job's engine; what the views share holds no toolkit's
# window; only the Linux file system's facade knows the work done ahead, and
# only through its one door; the window module holds the window and nothing
# else; the program itself links no window toolkit.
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
if grep -rnE '#include "(window|app)/' "$source_dir/platform"; then
  fail "platform/ includes from window/ or app/"
fi
if grep -nE '#include "platform/(posix|win32)/' "$source_dir"/platform/*.h "$source_dir"/platform/*.cpp; then
  fail "what every system shares includes one system's layer"
fi
if grep -rn '#include "platform/win32/' "$source_dir/platform/posix" ||
   grep -rn '#include "platform/posix/' "$source_dir/platform/win32"; then
  fail "one system's layer includes the other's"
fi
if grep -rnE '#include "(app/|platform/(posix|win32)/)' "$source_dir/window"; then
  fail "window/ includes from app/ or from one system's layer"
fi
# The work done ahead has one door, platform/posix/ahead/work_ahead.h, and only
# the facade (PosixFileSystem: file_system.*, listing.cpp, file_copy.cpp) goes
# through it. Tests are exempt: they may test a piece of ahead/ on its own.
facade='platform/posix/(file_system\.(h|cpp)|listing\.cpp|file_copy\.cpp)'
ahead_includes=$(cd "$source_dir" &&
  grep -rnE '#include "platform/posix/ahead/' --include='*.h' --include='*.cpp' \
    app job platform window | grep -v '^platform/posix/ahead/' || true)
if grep -v ':#include "platform/posix/ahead/work_ahead.h"' <<<"$ahead_includes" | grep .; then
  fail "a file outside platform/posix/ahead/ includes a piece of it other than its door"
fi
if grep ':#include "platform/posix/ahead/work_ahead.h"' <<<"$ahead_includes" |
   grep -vE "^$facade:" | grep .; then
  fail "a file other than the facade's includes the door to the work ahead"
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
