#!/usr/bin/env python3
"""The terminal view on a real terminal: the real program runs without a display
in a detached tmux pane, 40, 80 and 200 columns wide, over a source whose path
is about 300 characters of Greek (with a wide and an accented component) and
which holds two FIFOs, which fail; the pane is resized while the run goes on. Each
directory the run makes waits (strace delays mkdirat), so that the display is
redrawn many times at every width.

After each resize and at the end, the pane must hold only the lines written
before the run, the "fel: " lines and the outcome, each whole, and the live
display's rows, each once and each narrower than the pane; the name at the
path's end must show; and every byte the program wrote must be UTF-8. A run
ended by a signal must leave its display whole, with the shell's next line
below it.

The pane is filled with earlier lines first, as a terminal is by the commands
before. When tmux narrows a pane it rewraps every line and moves the rows that
no longer fit above the screen into its scrollback, out of any program's reach;
on a pane that begins with the display, those would be display rows.

Exit status 0 when it passed, 1 on a failure, 77 (skipped, with the reason
printed) where tmux or strace cannot run.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unicodedata

SKIPPED = 77
LABELS = ("found", "done", "total", "file", "entry", "to")
EARLIER_LINES = 40
PANE_ROWS = 70
# Each directory made waits this long: a run of some 25 directories takes ten seconds.
MKDIR_DELAY_US = 400_000
# Where each run starts, and the widths it is resized to on the way.
RUNS = ((40, (200, 80, 40)), (80, (40, 200, 80)), (200, (80, 40, 200)))


def columns_of(text):
    """The columns a terminal gives `text`: two for East Asian wide characters,
    none for combining marks."""
    width = 0
    for ch in text:
        if unicodedata.combining(ch) or unicodedata.category(ch) in ("Mn", "Me", "Cf"):
            continue
        width += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
    return width


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Tmux:
    def __init__(self, socket):
        self.socket = socket

    def __call__(self, *args, check_status=True):
        result = subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null"] + list(args),
                                capture_output=True)
        if check_status and result.returncode != 0:
            raise Failure("tmux %s: %s" % (" ".join(args), result.stderr.decode(errors="replace")))
        return result.stdout

    def visible_lines(self):
        # Joined: a line the terminal wrapped comes back whole.
        text = self("capture-pane", "-p", "-J", "-t", "run").decode("utf-8")
        return [line.rstrip(" ") for line in text.split("\n")]


def make_source(work):
    """A chain of Greek directories about 300 characters deep, with a wide and an
    accented component, ending in one file and a FIFO; and a FIFO beside the
    chain."""
    components = ["αρχεία-ανδρέα"]
    while sum(len(c) + 1 for c in components) < 240:
        components.append("φάκελος-%02d" % len(components))
    components += ["日本語のフォルダ", "κατάλογος-ε\u0301", "τελευταίος-φάκελος"]
    deepest = os.path.join(work, "src", *components)
    os.makedirs(deepest)
    with open(os.path.join(deepest, "τελικό-αρχείο.txt"), "wb") as f:
        f.write(b"x" * 5000)
    os.mkfifo(os.path.join(deepest, "σωλήνας"))
    os.mkfifo(os.path.join(work, "src", "σωλήνας-αρχής"))
    return components


def start_run(tmux, binary, work, width):
    """Starts the program in a new pane `width` columns wide, below the earlier
    lines; returns the files that will hold its process id, its exit status and
    every byte written to the pane."""
    files = {name: os.path.join(work, name) for name in ("pid", "status", "raw.out", "go")}
    for path in files.values():
        if os.path.exists(path):
            os.unlink(path)
    shutil.rmtree(os.path.join(work, "dst"), ignore_errors=True)
    env = "env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C.UTF-8 ASAN_OPTIONS=%s" % (
        # LeakSanitizer cannot run under ptrace.
        ":".join(x for x in [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"] if x))
    # The pane waits until every byte it gets is recorded.
    command = (
        "while [ ! -e '%s' ]; do sleep 0.05; done; "
        "stty -echo; for i in $(seq -w 1 %d); do echo \"earlier line $i\"; done; "
        "%s strace -f -qq -o /dev/null -e trace=mkdirat -e inject=mkdirat:delay_exit=%d "
        "sh -c 'echo $$ > \"$0\"; exec \"$@\"' '%s' '%s' '%s' '%s'; echo $? > '%s'; "
        "echo 'after the run'; exec sleep 600"
        % (files["go"], EARLIER_LINES, env, MKDIR_DELAY_US, files["pid"], binary, os.path.join(work, "src"),
           os.path.join(work, "dst"), files["status"]))
    tmux("new-session", "-d", "-s", "run", "-x", str(width), "-y", str(PANE_ROWS),
         "sh", "-c", command)
    tmux("pipe-pane", "-o", "-t", "run", "cat >> '%s'" % files["raw.out"])
    open(files["go"], "w").close()
    return files


def wait_for_status(files):
    deadline = time.monotonic() + 60
    while not os.path.exists(files["status"]) or os.path.getsize(files["status"]) == 0:
        check(time.monotonic() < deadline, "the run did not end within a minute")
        time.sleep(0.1)
    time.sleep(0.3)
    with open(files["status"]) as f:
        return int(f.read())


def check_utf8(files):
    with open(files["raw.out"], "rb") as f:
        raw = f.read()
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Failure("the program wrote a byte that is not UTF-8 at %d: %r" %
                      (e.start, raw[max(0, e.start - 20):e.start + 4]))


def run_resized(binary, work, components, start_width, widths):
    tmux = Tmux(os.path.join(work, "tmux.socket"))
    files = start_run(tmux, binary, work, start_width)
    try:
        destination = os.path.join(work, "dst")
        failure_lines = ["fel: " + os.path.join(destination, *components, "σωλήνας"),
                         "fel: " + os.path.join(destination, "σωλήνας-αρχής")]
        width = start_width
        # The program starts (under strace, with the sanitizers) before it draws.
        deadline = time.monotonic() + 30
        while not any(line.startswith("to ") for line in tmux.visible_lines()):
            check(time.monotonic() < deadline, "no display within 30 s")
            time.sleep(0.1)
        time.sleep(0.5)
        for width in widths:
            tmux("resize-window", "-t", "run", "-x", str(width))
            # Until the program redraws, the pane shows what the terminal made
            # of the old display; it redraws at its next step, a directory made
            # or a signal taken.
            resized = time.monotonic()
            while True:
                time.sleep(0.2)
                check(not os.path.exists(files["status"]),
                      "the run ended before it was redrawn at %d columns; it needs a slower run"
                      % width)
                try:
                    check_pane(tmux.visible_lines(), width, failure_lines, components[-1],
                               final=False)
                    break
                except Failure:
                    if time.monotonic() - resized > 2.5:
                        raise
            # A few redraws more at this width.
            time.sleep(max(0.0, 1.0 - (time.monotonic() - resized)))
        status = wait_for_status(files)
        check(status == 1, "exit status %d, where the FIFOs' failures make it 1" % status)
        lines = tmux.visible_lines()
        check(lines.count("after the run") == 1, "the shell's line is missing")
        lines.remove("after the run")
        check_pane(lines, width, failure_lines, components[-1], final=True)
    finally:
        tmux("kill-server", check_status=False)
    check_utf8(files)


def run_ended_by_signal(binary, work):
    """Ended by a signal mid-run (kill, or a second Ctrl-C), the program leaves
    the display whole and the shell's next line below it."""
    tmux = Tmux(os.path.join(work, "tmux.socket"))
    files = start_run(tmux, binary, work, 80)
    try:
        time.sleep(2)
        with open(files["pid"]) as f:
            os.kill(int(f.read()), signal.SIGTERM)
        status = wait_for_status(files)
        check(status == 128 + signal.SIGTERM, "exit status %d after SIGTERM" % status)
        lines = [line for line in tmux.visible_lines() if line]
    finally:
        tmux("kill-server", check_status=False)
    rows = [line for line in lines if not line.startswith("earlier line ")]
    labels = [row.split(" ", 1)[0] for row in rows]
    # The shell may say why its command ended before its next line.
    check(labels[:len(LABELS)] == list(LABELS) and rows[-1] == "after the run",
          "the display is not whole above the shell's next line:\n" + "\n".join(lines))


def check_pane(lines, width, failure_lines, deepest_name, final):
    """`failure_lines`: the "fel: " lines the run writes (each then has its
    reason); mid-run some may not have come yet."""
    where = "%d columns%s" % (width, ", at the end" if final else "")
    shown = "\n".join(lines).rstrip()
    display = {}
    last_row = None
    failures_shown = []
    outcome_shown = False
    earlier = [line for line in lines if line.startswith("earlier line ")]
    # Narrowing may have moved the first of them into the scrollback; nothing
    # else may take any of them away.
    check(not earlier or earlier == ["earlier line %02d" % i for i in
                                     range(EARLIER_LINES - len(earlier) + 1, EARLIER_LINES + 1)],
          "%s: the lines above the display are not whole:\n%s" % (where, shown))
    for line in lines:
        if not line or line.startswith("earlier line "):
            continue
        label = line.split(" ", 1)[0]
        if line.startswith("fel: ") and not line.endswith(","):
            known = [f for f in failure_lines if line.startswith(f + " ")]
            check(len(known) == 1,
                  "%s: a failure line that is not whole, or not one of the run's: %r" %
                  (where, line))
            check(known[0] not in failures_shown,
                  "%s: a failure line shows twice:\n%s" % (where, shown))
            failures_shown.append(known[0])
        elif line.startswith("fel: "):
            # The outcome: every failure, each ending in ", ".
            check(final and all(f + " " in line for f in failure_lines),
                  "%s: not the outcome: %r" % (where, line))
            outcome_shown = True
        elif label in LABELS:
            check(label not in display,
                  "%s: the %r row shows twice (a stale copy):\n%s" % (where, label, shown))
            display[label] = [line]
            last_row = label
        elif line.startswith(" " * 8) and last_row is not None:
            # A strip's fields continued on a row of their own.
            display[last_row].append(line)
        else:
            raise Failure("%s: a line that is neither the display nor a message: %r\n%s" %
                          (where, line, shown))
        if label in LABELS or line.startswith(" " * 8):
            check(columns_of(line) <= width - 1,
                  "%s: a row %d columns wide in a pane %d wide: %r" %
                  (where, columns_of(line), width, line))
    if final:
        check(sorted(failures_shown) == sorted(failure_lines),
              "%s: failure lines shown: %r:\n%s" % (where, failures_shown, shown))
    check(outcome_shown == final, "%s: the outcome %s:\n%s" %
          (where, "is missing" if final else "shows before the end", shown))
    check(list(display) == list(LABELS), "%s: the display's rows are %r:\n%s" %
          (where, list(display), shown))
    # Drawn for this width: the bar fills the row, short of the last column.
    check(columns_of(display["total"][0]) == width - 1,
          "%s: the overall bar is not drawn for this width: %r" % (where, display["total"][0]))
    if final:
        destination_row = display["to"][-1]
        check(destination_row.endswith("/" + deepest_name),
              "%s: the destination row does not end in the deepest directory: %r" %
              (where, destination_row))
        check("…" in destination_row, "%s: a path this long must show its cut: %r" %
              (where, destination_row))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    for tool in ("tmux", "strace"):
        if shutil.which(tool) is None:
            print("SKIPPED: %s is not installed" % tool)
            return SKIPPED
    # strace needs to trace its child; some containers forbid ptrace.
    probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=none", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        print("SKIPPED: strace cannot trace here: %s" % probe.stderr.decode(errors="replace"))
        return SKIPPED
    work = tempfile.mkdtemp(prefix="tervik-tmux-")
    try:
        probe = Tmux(os.path.join(work, "probe.socket"))
        try:
            probe("new-session", "-d", "-s", "probe", "-x", "80", "-y", "24", "true")
        except Failure as e:
            print("SKIPPED: tmux cannot start a session here: %s" % e)
            return SKIPPED
        finally:
            probe("kill-server", check_status=False)
        components = make_source(work)
        binary = os.path.abspath(args.binary)
        cases = [("from %d columns through %s" % (start, ", ".join(map(str, widths))),
                  lambda start=start, widths=widths: run_resized(binary, work, components,
                                                                 start, widths))
                 for start, widths in RUNS]
        cases.append(("ended by a signal", lambda: run_ended_by_signal(binary, work)))
        failures = 0
        for name, case in cases:
            try:
                case()
                print("ok: " + name)
            except Failure as e:
                failures += 1
                print("FAILED: %s: %s" % (name, e))
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
