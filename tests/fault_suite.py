#!/usr/bin/env python3
"""Reliability fault suite for tervik.

Runs the real program, headless, on real file systems and injects the faults a
backup tool meets: a full disk, missing permissions, a source that changes under
the run, Ctrl-C and kill -9 at random moments, names that are hard to carry, link
cycles and planted links, and large directories. After every fault it checks that
each destination file under a real name is byte-equal to a version of its source
(never a partial or mixed file), that nothing outside the destination changed,
and that a second run converges to an exact mirror, checked independently with
rsync.

    fault_suite.py --binary build-test/tervik [--long] [--seed N] [--only NAME]

Random choices come from one seed, printed first, so a failure can be replayed
with --seed. No verdict depends on timing: moments of interruption are chosen by
syscall counts (strace fault injection) or at random times, and every check is a
property that must hold wherever the fault landed. Cases that the machine refuses
(no root for mounts, no fanotify, no strace) are skipped with the reason printed.
"""

import argparse
import collections
import ctypes
import errno
import hashlib
import os
import pwd
import random
import re
import resource
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import zlib

TEST_USER = "tervik-test"
CANCELLED_TEXT = os.strerror(errno.ECANCELED).encode()
# Only a hang trips these: the largest default run takes well under a minute.
RUN_TIMEOUT_SECONDS = {False: 240, True: 1800}


class CaseFailure(Exception):
    pass


class CaseSkipped(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CaseFailure(message)


def show(path):
    return os.fsdecode(path) if isinstance(path, bytes) else path


# ---------------------------------------------------------------------------
# Trees on disk, walked through directory descriptors so that paths longer than
# PATH_MAX and names of any bytes are read as they are.

class Entry:
    __slots__ = ("kind", "mode", "size", "mtime_ns", "digest", "target", "inode")

    def __init__(self, kind, mode, size, mtime_ns, digest=None, target=None, inode=0):
        self.kind, self.mode, self.size, self.mtime_ns = kind, mode, size, mtime_ns
        self.digest, self.target, self.inode = digest, target, inode


def digest_fd(fd):
    h = hashlib.blake2b(digest_size=20)
    while True:
        block = os.read(fd, 1 << 20)
        if not block:
            return h.digest()
        h.update(block)


def open_dir(path):
    """A descriptor of directory `path`, of any length (reached piece by piece
    when longer than the kernel takes whole)."""
    if len(path) < 3000:
        return os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    fd = os.open(b"/" if path.startswith(b"/") else b".", os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in [p for p in path.split(b"/") if p]:
            nxt = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nxt
    except OSError:
        os.close(fd)
        raise
    return fd


def is_dir(path):
    try:
        os.close(open_dir(path))
        return True
    except OSError:
        return False


def snapshot(root, skip=()):
    """Every entry below `root` (bytes path), links not followed: relative bytes
    path -> Entry. Entries named in `skip` (relative paths) are left out whole."""
    result = {}
    top = open_dir(root)
    try:
        _snapshot_into(top, b"", result, set(skip))
    finally:
        os.close(top)
    return result


def _snapshot_into(dir_fd, prefix, result, skip):
    for name in sorted(os.listdir(dir_fd)):
        bname = os.fsencode(name)
        rel = prefix + bname
        if rel in skip:
            continue
        st = os.stat(bname, dir_fd=dir_fd, follow_symlinks=False)
        mode = stat.S_IMODE(st.st_mode)
        if stat.S_ISDIR(st.st_mode):
            result[rel] = Entry("dir", mode, 0, st.st_mtime_ns, inode=st.st_ino)
            try:
                fd = os.open(bname, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=dir_fd)
            except PermissionError:
                continue
            try:
                _snapshot_into(fd, rel + b"/", result, skip)
            finally:
                os.close(fd)
        elif stat.S_ISREG(st.st_mode):
            digest = None
            try:
                fd = os.open(bname, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=dir_fd)
                try:
                    digest = digest_fd(fd)
                finally:
                    os.close(fd)
            except PermissionError:
                pass
            result[rel] = Entry("file", mode, st.st_size, st.st_mtime_ns, digest, inode=st.st_ino)
        elif stat.S_ISLNK(st.st_mode):
            result[rel] = Entry("link", 0, 0, 0, target=os.readlink(bname, dir_fd=dir_fd),
                                inode=st.st_ino)
        else:
            result[rel] = Entry("special", mode, 0, 0, inode=st.st_ino)


def mkdirs_at(root, rel, mode=0o755):
    """Makes `rel` below `root` level by level through descriptors (any length)."""
    os.makedirs(root, exist_ok=True)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in [p for p in rel.split(b"/") if p]:
            try:
                os.mkdir(part, mode, dir_fd=fd)
            except FileExistsError:
                pass
            nxt = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = nxt
    finally:
        os.close(fd)


def open_parent_at(root, rel):
    """A descriptor of the directory holding `rel`, and the last name."""
    parts = rel.split(b"/")
    os.makedirs(root, exist_ok=True)
    fd = open_dir(root)
    for part in parts[:-1]:
        nxt = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
        os.close(fd)
        fd = nxt
    return fd, parts[-1]


def write_at(root, rel, data, mode=0o644, mtime_ns=None):
    if b"/" in rel:
        mkdirs_at(root, rel.rsplit(b"/", 1)[0])
    fd, name = open_parent_at(root, rel)
    try:
        f = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600, dir_fd=fd)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(f, view):]
            os.fchmod(f, mode)
            if mtime_ns is not None:
                os.utime(f, ns=(mtime_ns, mtime_ns))
        finally:
            os.close(f)
    finally:
        os.close(fd)


def rewrite_in_place(path, data):
    """New content in the same inode, as an editor saving in place does."""
    fd = os.open(path, os.O_WRONLY)
    try:
        os.ftruncate(fd, 0)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def remove_tree(path):
    """Removes a file or a whole tree, of any depth and any permissions."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISDIR(st.st_mode):
        os.chmod(path, 0o700)
        remove_tree_deep(path)
    else:
        os.unlink(path)


def remove_tree_deep(path):
    """rmtree for trees deeper than PATH_MAX."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        _remove_children(fd)
    finally:
        os.close(fd)
    os.rmdir(path)


def _remove_children(fd):
    for name in os.listdir(fd):
        st = os.stat(name, dir_fd=fd, follow_symlinks=False)
        if stat.S_ISDIR(st.st_mode):
            os.chmod(name, 0o700, dir_fd=fd)
            child = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            try:
                _remove_children(child)
            finally:
                os.close(child)
            os.rmdir(name, dir_fd=fd)
        else:
            os.unlink(name, dir_fd=fd)


def patterned(rng, size, tag):
    """`size` bytes, distinct in every MiB (the MiB number and `tag` head each
    one), so that a chunk copied to the wrong place or from the wrong version shows."""
    block = rng.randbytes(min(size, 1 << 20))
    out = bytearray()
    index = 0
    while len(out) < size:
        head = struct.pack("<QQ", index, zlib.crc32(tag))
        out += head + block[len(head):]
        index += 1
    return bytes(out[:size])


# ---------------------------------------------------------------------------
# fanotify: pauses the program at an exact open or read of a source file, so the
# source can be changed (or the destination tampered with) at a known point of the
# run without any timing.

FAN_CLASS_CONTENT = 0x4
FAN_CLOEXEC = 0x1
FAN_NONBLOCK = 0x2
FAN_MARK_ADD = 0x1
FAN_ACCESS_PERM = 0x20000
FAN_OPEN_PERM = 0x10000
FAN_EVENT_ON_CHILD = 0x08000000
FAN_ONDIR = 0x40000000
FAN_ALLOW = 0x1
EVENT_FORMAT = "IBBHQii"
EVENT_SIZE = struct.calcsize(EVENT_FORMAT)


class PauseAt:
    """Holds the program at permission events on marked paths. `decide(mask,
    path)` is asked for each event of another process; when it returns a callable,
    the program stays held until that callable (run on a worker thread, so that
    the suite's own opens are still answered) has finished."""

    def __init__(self, marks, decide):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64,
                                       ctypes.c_int, ctypes.c_char_p]
        self.fd = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                     os.O_RDONLY | os.O_LARGEFILE)
        if self.fd < 0:
            raise CaseSkipped("fanotify refused: " + os.strerror(ctypes.get_errno()))
        for path, mask in marks:
            if libc.fanotify_mark(self.fd, FAN_MARK_ADD, mask, -100, path) != 0:
                err = ctypes.get_errno()
                os.close(self.fd)
                raise CaseSkipped("fanotify permission events refused: " + os.strerror(err))
        self.decide = decide
        self.errors = []
        self.stopping = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _answer(self, fd):
        try:
            os.write(self.fd, struct.pack("iI", fd, FAN_ALLOW))
        except OSError:
            pass
        os.close(fd)

    def _loop(self):
        held = []
        me = os.getpid()
        while not self.stopping or held:
            for item in held[:]:
                if not item[1].is_alive():
                    self._answer(item[0])
                    held.remove(item)
            ready, _, _ = select.select([self.fd], [], [], 0.01)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 64 * EVENT_SIZE)
            except BlockingIOError:
                continue
            offset = 0
            while offset + EVENT_SIZE <= len(data):
                length, _, _, _, mask, fd, pid = struct.unpack_from(EVENT_FORMAT, data, offset)
                offset += length
                if fd < 0:
                    continue
                action = None
                if pid != me:
                    try:
                        path = os.fsencode(os.readlink("/proc/self/fd/%d" % fd))
                        action = self.decide(mask, path)
                    except Exception as exc:  # noqa: BLE001 - reported by the case
                        self.errors.append(repr(exc))
                if action is None:
                    self._answer(fd)
                else:
                    worker = threading.Thread(target=self._guard(action), daemon=True)
                    worker.start()
                    held.append((fd, worker))

    def _guard(self, action):
        def run():
            try:
                action()
            except Exception as exc:  # noqa: BLE001 - reported by the case
                self.errors.append(repr(exc))
        return run

    def close(self):
        self.stopping = True
        self.thread.join()
        os.close(self.fd)
        check(not self.errors, "pause handler failed: %s" % self.errors)


# ---------------------------------------------------------------------------

def injections_made(rules, log):
    """How many of the strace injections `rules` took effect, judged by how often
    their syscalls appear in the trace `log` (a signal injected while the signal
    is blocked leaves no other mark)."""
    made = 0
    for rule in rules:
        body = rule.split("=", 1)[1]
        calls = body.split(":", 1)[0].split(",")
        when = re.search(r":when=(\d+)(\+?)", body)
        seen = sum(len(re.findall(rb"(?m)^(?:\d+ +)?" + c.encode() + rb"\(", log)) for c in calls)
        if when is None:
            made += seen
        elif when.group(2):
            made += max(0, seen - int(when.group(1)) + 1)
        else:
            made += seen >= int(when.group(1))
    return made


MEMORY_LAUNCHER = """
import os, sys
pid = os.posix_spawn(sys.argv[2], sys.argv[2:], os.environ)
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write(str(usage.ru_maxrss))
code = os.waitstatus_to_exitcode(status)
sys.exit(code if code >= 0 else 128 - code)
"""


class RunResult:
    def __init__(self, rc, out, err, seconds, maxrss_kb, injected):
        self.rc, self.out, self.err = rc, out, err
        self.seconds, self.maxrss_kb, self.injected = seconds, maxrss_kb, injected

    def fel_lines(self):
        """The "fel: " lines shown as they happened (the last line is the summary)."""
        lines = self.out.split(b"\n")
        if lines and lines[-1] == b"":
            lines.pop()
        return [l for l in lines[:-1] if l.startswith(b"fel: ")]

    def describe(self):
        return "exit %s, output %r, stderr %r" % (self.rc, self.out[-2000:], self.err[-3000:])


class Suite:
    def __init__(self, args):
        self.binary = os.path.abspath(args.binary)
        self.long = args.long
        self.seed = args.seed
        self.keep = args.keep
        self.runs = 0
        self.notes = []
        self.faults = 0
        self.files_checked = 0
        self.lost = 0
        self.peak_rss = {}
        base = os.environ.get("TMPDIR", "/tmp")
        self.work = os.fsencode(tempfile.mkdtemp(prefix="tervik-fault-", dir=base))
        os.chmod(self.work, 0o755)
        self.strace = shutil.which("strace")
        if self.strace and subprocess.run([self.strace, "-o", "/dev/null", "true"],
                                          stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL).returncode != 0:
            self.notes.append("strace cannot trace here (ptrace refused): injected faults skipped")
            self.strace = None
        self.rsync = shutil.which("rsync")
        self.reaping = threading.Lock()
        self.env = dict(os.environ)
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        # Sanitizer findings must not pass for the ordinary "errors" status 1.
        self.env["ASAN_OPTIONS"] = ":".join(
            x for x in [os.environ.get("ASAN_OPTIONS", ""), "exitcode=86"] if x)
        self.env["UBSAN_OPTIONS"] = ":".join(
            x for x in [os.environ.get("UBSAN_OPTIONS", ""), "exitcode=87", "print_stacktrace=1"] if x)

    def rng(self, case):
        return random.Random("%d/%s" % (self.seed, case))

    def path(self, *parts):
        return os.path.join(self.work, *[os.fsencode(p) for p in parts])

    # -- running the program ------------------------------------------------

    def run(self, args, cwd=None, user=None, inject=(), signal_at=None, double_interrupt=False,
            env_extra=None, binary=None, measure_memory=False, soft_open_files=None):
        """Runs the program headless. `inject`: strace -e inject= rules; then only
        those syscalls are traced. `signal_at`: (seconds, signal) sent from outside.
        Returns a RunResult; rc is -N when killed by signal N."""
        cmd = [binary or self.binary] + list(args)
        rss_file = None
        if measure_memory:
            # A small launcher starts the program, so that its peak resident
            # memory does not include the memory of this large Python process.
            rss_file = tempfile.NamedTemporaryFile(prefix="tervik-rss-", delete=False).name
            cmd = [sys.executable, "-S", "-c", MEMORY_LAUNCHER, rss_file] + cmd
        env = dict(self.env)
        if env_extra:
            env.update(env_extra)
        log = None
        if inject:
            if not self.strace:
                raise CaseSkipped("strace is not installed")
            log = tempfile.NamedTemporaryFile(prefix="tervik-strace-", delete=False).name
            if user is not None:
                # strace runs as the user too, and writes its trace there.
                os.chown(log, user.pw_uid, user.pw_gid)
            calls = sorted({rule.split("=", 1)[1].split(":", 1)[0] for rule in inject})
            prefix = [self.strace, "-f", "-qq", "-o", log, "-e", "trace=" + ",".join(calls)]
            for rule in inject:
                prefix += ["-e", rule]
            cmd = prefix + cmd
            # LeakSanitizer cannot run under ptrace.
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        kwargs = {}
        if user is not None:
            kwargs = dict(user=user.pw_uid, group=user.pw_gid, extra_groups=[])
        if soft_open_files is not None:
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            kwargs["preexec_fn"] = lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                              (soft_open_files, hard))
        started = time.monotonic()
        proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
        chunks = {"out": [], "err": []}
        readers = [threading.Thread(target=lambda s, k: chunks[k].append(s.read()), args=(s, k))
                   for s, k in ((proc.stdout, "out"), (proc.stderr, "err"))]
        for r in readers:
            r.start()
        if signal_at is not None:
            delay, signum = signal_at
            timer = threading.Timer(delay, self._signal, (proc, signum, double_interrupt))
            timer.daemon = True
            timer.start()
        status = None
        usage = None
        while status is None:
            with self.reaping:
                pid, st, ru = os.wait4(proc.pid, os.WNOHANG)
                if pid:
                    status, usage = st, ru
                    proc.returncode = os.waitstatus_to_exitcode(status)
                    break
            if time.monotonic() - started > RUN_TIMEOUT_SECONDS[self.long]:
                os.kill(proc.pid, signal.SIGKILL)
                with self.reaping:
                    os.wait4(proc.pid, 0)
                    proc.returncode = -signal.SIGKILL
                raise CaseFailure("the run hangs: %r" % [show(a) for a in args])
            time.sleep(0.002)
        if signal_at is not None:
            timer.cancel()
            timer.join()
        for r in readers:
            r.join()
        seconds = time.monotonic() - started
        injected = 0
        if log:
            with open(log, "rb") as f:
                text = f.read()
            os.unlink(log)
            injected = max(text.count(b"(INJECTED"), injections_made(inject, text))
            if b"+++ killed by SIGKILL" in text and proc.returncode != -9:
                proc.returncode = -9
        maxrss = usage.ru_maxrss
        if rss_file:
            with open(rss_file) as f:
                maxrss = int(f.read() or 0)
            os.unlink(rss_file)
        self.runs += 1
        result = RunResult(proc.returncode, b"".join(chunks["out"]), b"".join(chunks["err"]),
                           seconds, maxrss, injected)
        result.signalled = getattr(proc, "signalled", False)
        check(result.rc not in (86, 87) and b"Sanitizer" not in result.err
              and b"runtime error" not in result.err,
              "sanitizer finding: " + result.describe())
        return result

    def _signal(self, proc, signum, double_interrupt):
        # Never through Popen, which would reap the child behind wait4's back;
        # never after the child was reaped, when its number may be reused.
        for _ in range(2 if double_interrupt else 1):
            with self.reaping:
                if proc.returncode is None:
                    os.kill(proc.pid, signum)
                    proc.signalled = True
            time.sleep(0.01)

    # -- checks ---------------------------------------------------------------

    def expect_mirror(self, src, dst, where, skip=(), extra_ok=()):
        """The destination mirrors the source exactly: every entry present with
        its kind, content, permission bits and modification time (nanoseconds),
        and nothing more (no temporary left visible)."""
        s = snapshot(src, skip)
        d = snapshot(dst)
        problems = []
        for rel, e in s.items():
            other = d.get(rel)
            if other is None or other.kind != e.kind:
                problems.append("missing %r" % rel)
                if e.kind == "file":
                    self.lost += 1
                continue
            if e.kind == "file":
                self.files_checked += 1
                if other.digest != e.digest or other.size != e.size:
                    problems.append("content differs %r" % rel)
                    self.lost += 1
                if other.mtime_ns != e.mtime_ns:
                    problems.append("time differs %r" % rel)
            if e.mode != other.mode:
                problems.append("mode %o != %o %r" % (other.mode, e.mode, rel))
        extra = sorted(set(d) - set(s) - set(extra_ok))
        if extra:
            problems.append("left over at the destination: %r" % extra[:10])
        check(not problems, "%s: destination is not a mirror: %s" % (where, problems[:12]))
        if self.rsync and not skip and not extra_ok:
            listing = subprocess.run([self.rsync, "-a", "--omit-dir-times", "--dry-run",
                                      "--itemize-changes", src + b"/", dst + b"/"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            check(listing.returncode == 0 and listing.stdout == b"",
                  "%s: rsync sees differences: %r %r" % (where, listing.stdout[:800],
                                                          listing.stderr[:400]))

    def expect_versions(self, dst, versions, where, temp_ok=True):
        """Every regular file under a real name at `dst` is byte-equal to one of
        the versions its source had (`versions`: rel -> set of digests); other
        names are the copy's own temporaries. Returns the names of those."""
        d = snapshot(dst)
        temporaries = []
        for rel, e in d.items():
            if e.kind != "file":
                continue
            if rel not in versions:
                temporaries.append(rel)
                continue
            self.files_checked += 1
            if e.digest not in versions[rel]:
                self.lost += 1
                raise CaseFailure("%s: partial or mixed file under its real name: %r (%d bytes)"
                                  % (where, rel, e.size))
        check(temp_ok or not temporaries, "%s: temporaries visible: %r" % (where, temporaries))
        return d

    def expect_ok(self, result, src, dst, where):
        expected = b"ok: " + src + b" " + dst + b"\n"
        check(result.rc == 0 and result.out == expected,
              "%s: expected a clean run, got %s" % (where, result.describe()))

    def expect_unchanged(self, before, root, where, skip=()):
        after = snapshot(root, skip)
        changed = [rel for rel in set(before) | set(after)
                   if rel not in before or rel not in after
                   or vars_of(before[rel]) != vars_of(after[rel])]
        check(not changed, "%s: changed outside the destination: %r" % (where, sorted(changed)[:10]))


def vars_of(e):
    return (e.kind, e.mode, e.size, e.mtime_ns, e.digest, e.target, e.inode)


def versions_of(*snapshots):
    versions = {}
    for snap in snapshots:
        for rel, e in snap.items():
            if e.kind == "file":
                versions.setdefault(rel, set()).add(e.digest)
    return versions


# ---------------------------------------------------------------------------
# Cases. Each takes the suite, raises CaseFailure or CaseSkipped.

def need_root(what):
    if os.geteuid() != 0:
        raise CaseSkipped("%s needs root (running as uid %d)" % (what, os.geteuid()))


def mount_tmpfs(target, options):
    need_root("mounting a small tmpfs")
    os.makedirs(target, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tervik-fault", target],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise CaseSkipped("mounting a tmpfs was refused: " + done.stdout.decode(errors="replace"))


def unmount(target):
    subprocess.run(["umount", "-l", target], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def case_disk_full(suite):
    """The destination fills up part way through: the too-large files fail with the
    system's text and leave no partial file, an old version waiting to be replaced
    stays intact, everything else is copied, the run ends; once space is freed a
    second run completes the mirror."""
    rng = suite.rng("disk_full")
    src = suite.path("full-src")
    mnt = suite.path("full-mnt")
    os.makedirs(src)
    stamp = 1_600_000_000 * 10**9
    small = {}
    for i in range(12):
        rel = b"sub%d/f%02d" % (i % 3, i) if i % 2 else b"f%02d" % i
        small[rel] = patterned(rng, rng.randrange(20_000, 90_000), rel)
    for rel, data in small.items():
        mkdirs_at(src, os.path.dirname(rel))
        write_at(src, rel, data, mtime_ns=stamp)
    write_at(src, b"huge", patterned(rng, 6 << 20, b"huge"), mtime_ns=stamp)
    write_at(src, b"sub1/grows", patterned(rng, 5 << 20, b"grows"), mtime_ns=stamp + 10**10)
    mount_tmpfs(mnt, "size=3m,mode=755")
    try:
        dst = mnt + b"/dst"
        os.makedirs(dst + b"/sub1")
        old_grows = patterned(rng, 300_000, b"old grows")
        write_at(dst, b"sub1/grows", old_grows, mtime_ns=stamp)
        before = snapshot(dst)
        first = suite.run([src, dst])
        suite.faults += 2
        fel = first.fel_lines()
        nospace = os.strerror(errno.ENOSPC).encode()
        expected = sorted([dst + b"/huge " + nospace, dst + b"/sub1/grows " + nospace])
        check(first.rc == 1 and sorted(l[5:] for l in fel) == expected,
              "disk full: expected exactly the two files to fail with %r, got %s"
              % (nospace, first.describe()))
        check(first.out.split(b"\n")[-2].count(b"fel: ") == 2, "disk full: error list " + first.describe())
        after = snapshot(dst)
        check(b"huge" not in after, "disk full: partial file left under the real name")
        check(after[b"sub1/grows"].digest == before[b"sub1/grows"].digest,
              "disk full: the old version was not kept intact")
        suite.expect_versions(dst, versions_of(snapshot(src), before), "disk full", temp_ok=False)
        for rel in small:
            check(rel in after, "disk full: %r was not copied" % rel)
        st = os.statvfs(mnt)
        used = (st.f_blocks - st.f_bfree) * st.f_frsize
        held = sum(len(d) for d in small.values()) + len(old_grows)
        check(used < held + (256 << 10), "disk full: space still held after the run: %d" % used)
        subprocess.run(["mount", "-o", "remount,size=32m", mnt], check=True)
        second = suite.run([src, dst])
        suite.expect_ok(second, src, dst, "disk full, space freed")
        suite.expect_mirror(src, dst, "disk full, space freed")
    finally:
        unmount(mnt)


def case_device_write_failure(suite):
    """The destination's device refuses the writes only when they are flushed
    (an ext4 image on a loop device whose backing tmpfs is too small): every
    copy goes in place in memory, and the run must not say "ok: " for them.
    It fails with one line naming the destination and the system's text."""
    rng = suite.rng("device_write_failure")
    src = suite.path("wbe-src")
    mnt = suite.path("wbe-backing")
    os.makedirs(src)
    for i in range(6):
        write_at(src, b"f%d" % i, patterned(rng, 4 << 20, b"f%d" % i))
    mount_tmpfs(mnt, "size=12m,mode=755")
    loop = None
    try:
        image = mnt + b"/ext4.img"
        with open(image, "wb") as f:
            f.truncate(200 << 20)
        made = subprocess.run(["mkfs.ext4", "-q", "-F", image], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        if made.returncode != 0:
            raise CaseSkipped("mkfs.ext4 failed: " + made.stdout.decode(errors="replace"))
        attached = subprocess.run(["losetup", "-f", "--show", image], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        if attached.returncode != 0:
            raise CaseSkipped("no loop device: " + attached.stdout.decode(errors="replace"))
        loop = attached.stdout.decode().strip()
        point = mnt + b"/ext4"
        os.makedirs(point)
        subprocess.run(["mount", loop, point], check=True)
        try:
            dst = point + b"/dst"
            result = suite.run([src, dst])
            suite.faults += 1
            fel = result.fel_lines()
            # The loop device passes the backing store's refusal on as it is, or as
            # an I/O error.
            refusals = [b"fel: " + dst + b" " + os.strerror(code).encode()
                        for code in (errno.EIO, errno.ENOSPC)]
            check(result.rc == 1 and len(fel) == 1 and fel[0] in refusals,
                  "device write failure: expected one line for the destination, got "
                  + result.describe())
            check(b"ok: " not in result.out, "device write failure: said ok " + result.describe())
        finally:
            unmount(point)
    finally:
        if loop:
            subprocess.run(["losetup", "-d", loop], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        unmount(mnt)


def case_inodes_exhausted(suite):
    """The destination runs out of inodes: directories that cannot be made and
    files that cannot be created fail with their own lines; nothing partial."""
    src = suite.path("inodes-src")
    mnt = suite.path("inodes-mnt")
    for d in range(4):
        for f in range(6):
            mkdirs_at(src, b"d%d" % d)
            write_at(src, b"d%d/f%d" % (d, f), b"x" * (100 * f), mtime_ns=1_600_000_000 * 10**9)
    mount_tmpfs(mnt, "size=8m,nr_inodes=12,mode=755")
    try:
        dst = mnt + b"/dst"
        first = suite.run([src, dst])
        suite.faults += 1
        check(first.rc == 1 and first.fel_lines(), "inodes: expected failures, " + first.describe())
        nospace = os.strerror(errno.ENOSPC).encode()
        directories = [l[5:] for l in first.fel_lines() if b" " not in l[5:]]
        for line in first.fel_lines():
            check(line.startswith(b"fel: " + dst + b"/"), "inodes: odd line %r" % line)
            below_failed = any(line[5:].startswith(d + b"/") for d in directories)
            check(b" " not in line[5:] or line.endswith(b" " + nospace) or below_failed,
                  "inodes: file failure without the system's text: %r" % line)
        suite.expect_versions(dst, versions_of(snapshot(src)), "inodes", temp_ok=False)
        subprocess.run(["mount", "-o", "remount,nr_inodes=1000", mnt], check=True)
        second = suite.run([src, dst])
        suite.expect_ok(second, src, dst, "inodes, freed")
        suite.expect_mirror(src, dst, "inodes, freed")
    finally:
        unmount(mnt)


def case_read_only_destination(suite):
    """The destination file system is mounted read-only: every file that needs a
    copy and every directory that must be made fails with its own line and the
    system's text; the destination is left exactly as it was."""
    rng = suite.rng("read-only")
    src = suite.path("ro-src")
    mnt = suite.path("ro-mnt")
    for i in range(6):
        write_at(src, b"d%d/f" % (i % 2), patterned(rng, 3000 * i, b"ro%d" % i))
        write_at(src, b"f%d" % i, patterned(rng, 2000 * i, b"ro-top%d" % i))
    mount_tmpfs(mnt, "size=8m,mode=755")
    try:
        dst = mnt + b"/dst"
        suite.expect_ok(suite.run([src, dst]), src, dst, "read-only setup")
        write_at(src, b"f3", b"changed", mtime_ns=time.time_ns() + 10**10)
        write_at(src, b"d1/new", b"new file")
        mkdirs_at(src, b"d9")
        subprocess.run(["mount", "-o", "remount,ro", mnt], check=True)
        before = snapshot(dst)
        result = suite.run([src, dst])
        suite.faults += 3
        rofs = os.strerror(errno.EROFS).encode()
        expected = sorted([b"fel: " + dst + b"/f3 " + rofs, b"fel: " + dst + b"/d1/new " + rofs,
                           b"fel: " + dst + b"/d9"])
        check(result.rc == 1 and sorted(result.fel_lines()) == expected,
              "read-only: expected %r, got %s" % (expected, result.describe()))
        suite.expect_unchanged(before, dst, "read-only destination")
    finally:
        unmount(mnt)


def test_user():
    need_root("running as an unprivileged user")
    try:
        return pwd.getpwnam(TEST_USER)
    except KeyError:
        pass
    made = subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                           TEST_USER], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if made.returncode != 0:
        raise CaseSkipped("cannot create user %s: %s" % (TEST_USER, made.stdout.decode(errors="replace")))
    return pwd.getpwnam(TEST_USER)


def binary_for_user(suite, top):
    """A copy of the program below `top` that the unprivileged user may run."""
    bindir = top + b"/bin"
    os.makedirs(bindir)
    binary = bindir + b"/tervik"
    shutil.copy2(suite.binary, binary)
    os.chmod(binary, 0o755)
    return binary


def case_no_permission(suite):
    """Run as an unprivileged user: an unreadable source file fails with the
    system's text, an unreadable source directory is made empty and reported
    once with the system's text (the survey counts it as empty), a directory
    that can be listed but not searched and a destination directory that cannot
    be written fail entry by entry; nothing partial is left."""
    user = test_user()
    top = suite.path("perm")
    os.makedirs(top)
    binary = binary_for_user(suite, top)
    src = top + b"/src"
    stamp = 1_600_000_000 * 10**9
    mkdirs_at(src, b"closed")
    mkdirs_at(src, b"unsearchable")
    mkdirs_at(src, b"fine/deeper")
    write_at(src, b"readable", b"r" * 5000, 0o644, stamp)
    write_at(src, b"secret", b"s" * 5000, 0o600, stamp)
    write_at(src, b"closed/inside", b"i" * 10, 0o644, stamp)
    write_at(src, b"unsearchable/hidden", b"h" * 10, 0o644, stamp)
    write_at(src, b"fine/deeper/a", b"a" * 3000, 0o444, stamp)
    write_at(src, b"fine/blocked", b"b" * 3000, 0o644, stamp)
    # Unreadable files whose names cannot be shown as they are: each still fails
    # with exactly one line of its own.
    for name in (b"new\nline", b"bad\xff\xfebytes", b"tab\tand\x01control"):
        write_at(src, name, b"unreadable", 0o600, stamp)
    os.chmod(src + b"/closed", 0o700)
    os.chmod(src + b"/unsearchable", 0o744)
    out = top + b"/out"
    os.makedirs(out)
    os.chown(out, user.pw_uid, user.pw_gid)
    dst = out + b"/dst"
    # A destination directory the user cannot write into, owned by root.
    os.makedirs(dst + b"/fine")
    os.chown(dst, user.pw_uid, user.pw_gid)
    source_before = snapshot(src)
    result = suite.run([src, dst], user=user, binary=binary)
    suite.faults += 8
    denied = os.strerror(errno.EACCES).encode()
    fel = sorted(result.fel_lines())
    check(result.rc == 1, "permissions: expected failures, " + result.describe())
    check(b"fel: " + dst + b"/secret " + denied in fel, "permissions: secret not reported: %r" % fel)
    check(b"fel: " + dst + b"/fine/blocked " + denied in fel,
          "permissions: unwritable destination not reported: %r" % fel)
    check([l for l in fel if b"/closed" in l] == [b"fel: " + dst + b"/closed " + denied],
          "permissions: unreadable directory not reported once: %r" % fel)
    shown = "\ufffd".encode()
    expected = sorted([b"fel: " + dst + b"/" + rel + b" " + denied for rel in (
        b"secret", b"closed", b"fine/blocked", b"unsearchable/hidden", b"new" + shown + b"line",
        b"bad" + shown * 2 + b"bytes", b"tab" + shown + b"and" + shown + b"control")]
        + [b"fel: " + dst + b"/fine/deeper",
           b"fel: " + dst + b"/fine/deeper/a " + os.strerror(errno.ENOENT).encode()])
    check(fel == expected, "permissions: expected one line per failure %r, got %r" % (expected, fel))
    for line in fel:
        check(line.startswith(b"fel: " + dst + b"/"), "permissions: odd line %r" % line)
    after = snapshot(dst)
    check(after.get(b"readable") and after[b"readable"].digest == source_before[b"readable"].digest,
          "permissions: readable file not copied")
    # Without the right to change owners, the copies are the user's own.
    check(os.stat(dst + b"/readable").st_uid == user.pw_uid,
          "permissions: a copy not owned by the user who ran it")
    check(after.get(b"closed") and after[b"closed"].kind == "dir"
          and not any(r.startswith(b"closed/") for r in after),
          "permissions: an unreadable directory must be made and stay empty: %r" % sorted(after))
    check(b"secret" not in after and b"fine/blocked" not in after, "permissions: partial file left")
    suite.expect_versions(dst, versions_of(source_before), "permissions", temp_ok=False)
    suite.expect_unchanged(source_before, src, "permissions: source")
    suite.files_checked += 1


def case_read_only_directories(suite):
    """Run as an unprivileged user over a source whose directories are 0555 (as
    in a module cache): after a first run, a file and a directory added there, a
    file changed there, and what a first run interrupted by Ctrl-C or kill -9
    left, each later run converges to an exact mirror, directory modes included,
    with nothing of the run's own left at the root. A destination directory that
    no run opened up keeps its own mode, also one the run had to open for a copy."""
    user = test_user()
    rng = suite.rng("read-only-directories")
    top = suite.path("rodirs")
    binary = binary_for_user(suite, top)
    src = top + b"/src"
    stamp = 1_600_000_000 * 10**9
    for rel, size in ((b"mod/a", 3000), (b"mod/sub/b", 70_000), (b"mod/sub/deep/c", 10),
                      (b"mod/sub/deep/big", 3 << 20), (b"plain/d", 100)):
        write_at(src, rel, patterned(rng, size, rel), 0o644, stamp)
    write_at(src, b"mod/sub/ro", b"read-only file", 0o444, stamp)
    closed = [b"mod", b"mod/sub", b"mod/sub/deep"]

    def close_source():
        # The user's own source, as a module cache is, so that the owners match too.
        for base, dirs, names in os.walk(src):
            for name in dirs + names:
                os.lchown(os.path.join(base, name), user.pw_uid, user.pw_gid)
        os.chown(src, user.pw_uid, user.pw_gid)
        for rel in closed:
            os.chmod(src + b"/" + rel, 0o555)

    close_source()
    out = top + b"/out"
    os.makedirs(out)
    os.chown(out, user.pw_uid, user.pw_gid)
    dst = out + b"/dst"
    record = dst + b"/.tervik-held-modes.tmp"

    def run(**kwargs):
        return suite.run([src, dst], user=user, binary=binary, **kwargs)

    def converges(where):
        suite.expect_ok(run(), src, dst, where)
        suite.expect_mirror(src, dst, where)

    converges("read-only directories, first run")
    write_at(src, b"mod/sub/new", b"a new file", 0o644, stamp)
    write_at(src, b"mod/sub/newdir/x", b"in a new directory", 0o644, stamp)
    closed.append(b"mod/sub/newdir")
    close_source()
    converges("read-only directories, a file and a directory added")
    write_at(src, b"mod/a", b"changed content", 0o644, stamp + 10**10)
    close_source()
    converges("read-only directories, a file changed")

    # Interrupted first runs, stopped at the third directory made below the
    # root (the root's path is made level by level first): two are made by
    # then, at least one of them held open.
    stop_at = len([part for part in dst.split(b"/") if part]) + 3
    if not suite.strace:
        suite.notes.append("read_only_directories: interrupted runs skipped: strace is not installed")
    else:
        for signame in ("INT", "KILL"):
            where = "read-only directories, first run stopped by SIG" + signame
            remove_tree(dst)
            first = run(inject=["inject=mkdirat:signal=%s:when=%d" % (signame, stop_at)])
            if signame == "KILL":
                check(first.rc == -signal.SIGKILL, "%s: not killed: %s" % (where, first.describe()))
                check(os.path.exists(record), "%s: no record of the directories held" % where)
                wider = [rel for rel, e in snapshot(dst).items()
                         if e.kind == "dir" and e.mode != stat.S_IMODE(os.stat(src + b"/" + rel).st_mode)]
                check(wider, "%s: nothing was held open when the run was killed" % where)
            else:
                check(first.rc in (0, 1) and first.injected > 0, "%s: %s" % (where, first.describe()))
                check(not os.path.exists(record), "%s: the record outlived the run" % where)
            suite.faults += 1
            converges(where + ", next run")

    # Directories that no run opened up: a new file goes into one the user made
    # 0555 (the run opens it for the copy and closes it again), and one made
    # 0700 stays so although its source is 0755.
    write_at(src, b"own555/f", b"into an existing 0555 directory", 0o644, stamp)
    write_at(src, b"own700/f", b"into an existing 0700 directory", 0o644, stamp)
    for rel, mode in ((b"own555", 0o555), (b"own700", 0o700)):
        os.mkdir(dst + b"/" + rel)
        os.chown(dst + b"/" + rel, user.pw_uid, user.pw_gid)
        os.chmod(dst + b"/" + rel, mode)
    result = run()
    suite.expect_ok(result, src, dst, "read-only directories, own modes")
    for rel, mode in ((b"own555", 0o555), (b"own700", 0o700)):
        check(stat.S_IMODE(os.stat(dst + b"/" + rel).st_mode) == mode,
              "read-only directories: %s lost its own mode %o" % (show(rel), mode))
        with open(dst + b"/" + rel + b"/f", "rb") as f, open(src + b"/" + rel + b"/f", "rb") as g:
            check(f.read() == g.read(), "read-only directories: %s/f not copied" % show(rel))
    suite.expect_mirror(src, dst, "read-only directories, own modes", skip=(b"own555", b"own700"),
                        extra_ok=(b"own555", b"own555/f", b"own700", b"own700/f"))
    suite.files_checked += 2


# -- interruption ------------------------------------------------------------

class InterruptTree:
    """A source tree with large files (so that faults land mid-copy), medium and
    many small files in nested directories, changed a little between runs."""

    def __init__(self, suite, name, rng, scale):
        self.suite, self.rng = suite, rng
        self.src = suite.path(name + "-src")
        self.dst = suite.path(name + "-dst")
        self.generation = 0
        self.stamp = 1_500_000_000
        self.files = {}
        for i, size in enumerate([24 << 20, 12 << 20, 9 << 20][:scale]):
            self.files[b"large/L%d.bin" % i] = size
        for i in range(6):
            self.files[b"medium/m%d" % i] = rng.randrange(200_000, 2_000_000)
        for i in range(120):
            depth = b"/".join(b"n%d" % rng.randrange(3) for _ in range(rng.randrange(4)))
            self.files[(depth + b"/" if depth else b"") + b"s%03d" % i] = rng.choice(
                [0, 1, 1023, 1024, 1025, rng.randrange(9000)])
        os.makedirs(self.src)
        for rel in self.files:
            self.write(rel)

    def write(self, rel):
        mkdirs_at(self.src, os.path.dirname(rel))
        size = self.files[rel]
        self.stamp += 7
        data = patterned(self.rng, size, rel + b"%d" % self.generation)
        write_at(self.src, rel, data, self.rng.choice([0o644, 0o600, 0o755]), self.stamp * 10**9)

    def mutate(self):
        """Replaces a few files with new content, new sizes and newer stamps, and
        adds a file."""
        self.generation += 1
        for rel in self.rng.sample(sorted(self.files), 8):
            self.files[rel] = max(0, self.files[rel] + self.rng.randrange(-5000, 5000))
            self.write(rel)
        rel = b"added/g%d" % self.generation
        self.files[rel] = self.rng.randrange(100_000)
        self.write(rel)


def interrupt_fault(suite, rng, tree, kind, full_seconds, counts):
    """A random fault of `kind` ("int" or "kill"): either sent after a random time
    or injected at a random occurrence of a syscall of the copy. Returns the
    keyword arguments of suite.run and a description."""
    signame = "INT" if kind == "int" else "KILL"
    if suite.strace and counts and rng.random() < 0.5:
        calls = sorted(c for c in counts if counts[c])
        call = rng.choice(calls)
        when = rng.randrange(1, counts[call] + 1)
        return dict(inject=["inject=%s:signal=%s:when=%d" % (call, signame, when)]), \
            "%s at %s #%d" % (signame, call, when)
    delay = rng.uniform(0, full_seconds * 1.1)
    double = kind == "int" and rng.random() < 0.2
    return dict(signal_at=(delay, signal.SIGINT if kind == "int" else signal.SIGKILL),
                double_interrupt=double), "%s after %.3f s%s" % (signame, delay, " twice" if double else "")


COPY_CALLS = ["copy_file_range", "openat", "fchmod", "utimensat", "linkat", "renameat",
              "renameat2", "rename", "statx", "getdents64", "mkdir", "mkdirat", "newfstatat"]


def count_syscalls(suite, args, calls):
    """How often each of `calls` happens in a run of the program with `args`, in
    the thread that makes it most often: strace counts the calls for an injected
    fault per thread."""
    log = tempfile.NamedTemporaryFile(prefix="tervik-count-", delete=False).name
    env = dict(suite.env)
    env["ASAN_OPTIONS"] += ":detect_leaks=0"
    subprocess.run([suite.strace, "-f", "-qq", "-o", log, "-e", "trace=" + ",".join(calls),
                    suite.binary] + list(args), env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    with open(log, "rb") as f:
        text = f.read()
    os.unlink(log)
    counts = {}
    for call in calls:
        per_thread = collections.Counter(
            re.findall(rb"(?m)^(\d+ +)?" + call.encode() + rb"\(", text))
        counts[call] = max(per_thread.values(), default=0)
    return counts


def syscall_counts(suite, tree):
    """How often each syscall of a copy happens in a fresh run, so that injected
    faults can be spread over the whole run."""
    if not suite.strace:
        return {}
    scratch = tree.dst + b"-count"
    counts = count_syscalls(suite, [tree.src, scratch], COPY_CALLS)
    remove_tree(scratch)
    return counts


STEP_CALLS = ["openat", "copy_file_range", "fchmod", "utimensat", "linkat", "renameat",
              "renameat2", "rename", "mkdir", "mkdirat"]


def case_kill_at_every_step(suite):
    """kill -9 at each step of replacing one file and creating others (every
    open, copy chunk, also of a file filled ahead, permission and time setting,
    link and rename): the old or the new file under the real name, never a
    part; the next run completes the mirror and leaves no temporary behind."""
    if not suite.strace:
        raise CaseSkipped("strace is not installed")
    rng = suite.rng("steps")
    top = suite.path("steps")
    src, dst, old = top + b"/src", top + b"/dst", top + b"/old"
    stamp = 1_600_000_000 * 10**9
    write_at(old, b"big", patterned(rng, 5 << 20, b"old big"), mtime_ns=stamp)
    write_at(old, b"small", b"old small", mtime_ns=stamp)
    write_at(src, b"big", patterned(rng, 18 << 20, b"new big"), mtime_ns=stamp + 10**10)
    write_at(src, b"small", b"new small", mtime_ns=stamp + 10**10)
    write_at(src, b"fresh", patterned(rng, 70_000, b"fresh"), mtime_ns=stamp)
    mkdirs_at(src, b"sub")
    write_at(src, b"sub/x", b"x" * 3000, mtime_ns=stamp)
    # Two large new files side by side: the second is filled ahead while the
    # first is copied.
    mkdirs_at(src, b"bigs")
    write_at(src, b"bigs/one", patterned(rng, 17 << 20, b"one"), mtime_ns=stamp)
    write_at(src, b"bigs/two", patterned(rng, (17 << 20) + 4099, b"two"), mtime_ns=stamp)
    new = snapshot(src)

    def reset():
        remove_tree(dst)
        shutil.copytree(old, dst)

    reset()
    counts = count_syscalls(suite, [src, dst], STEP_CALLS)
    steps = [(call, n) for call in STEP_CALLS for n in range(1, counts[call] + 1)]
    if not suite.long:
        # Every step of the copy itself; a sample of the many opens.
        opens = [s for s in steps if s[0] == "openat"]
        steps = [s for s in steps if s[0] != "openat"] + rng.sample(opens, min(6, len(opens)))
    check(any(c.startswith("rename") for c, _ in steps), "steps: no rename seen: %r" % counts)
    for call, n in steps:
        reset()
        before = snapshot(dst)
        where = "kill at %s #%d" % (call, n)
        first = suite.run([src, dst], inject=["inject=%s:signal=KILL:when=%d" % (call, n)])
        # How a large file's content is split between the copy and its filling
        # ahead varies from run to run, and so does how many of the survey's
        # directories the walk opens itself beside the survey's reading thread:
        # a late copy step or open may not come at all.
        not_reached = call in ("copy_file_range", "openat") and first.rc == 0
        check(first.rc == -signal.SIGKILL or not_reached,
              "%s: not killed: %s" % (where, first.describe()))
        if not_reached:
            suite.expect_ok(first, src, dst, where + ", not reached")
        else:
            suite.faults += 1
        suite.expect_versions(dst, versions_of(before, new), where)
        second = suite.run([src, dst])
        suite.expect_ok(second, src, dst, where + ", second run")
        suite.expect_mirror(src, dst, where + ", second run")


def case_interruption(suite, kind):
    """Ctrl-C (kind "int", the Abort path) or kill -9 (kind "kill") at random
    moments over many runs, into an empty destination or over an older mirror."""
    rng = suite.rng("interrupt-" + kind)
    iterations = (150 if kind == "kill" else 120) if suite.long else 14
    tree = InterruptTree(suite, "interrupt-" + kind, rng, 3)
    clean = suite.run([tree.src, tree.dst])
    suite.expect_ok(clean, tree.src, tree.dst, "interruption setup")
    full_seconds = clean.seconds
    counts = syscall_counts(suite, tree)
    outcomes = collections.Counter()
    for i in range(iterations):
        if i % 4 == 0:
            remove_tree(tree.dst)
        old = snapshot(tree.dst) if os.path.exists(tree.dst) else {}
        tree.mutate()
        new = snapshot(tree.src)
        run_args, what = interrupt_fault(suite, rng, tree, kind, full_seconds, counts)
        where = "iteration %d (%s)" % (i, what)
        first = suite.run([tree.src, tree.dst], **run_args)
        if kind == "kill":
            check(first.rc in (0, -signal.SIGKILL), "%s: %s" % (where, first.describe()))
            hit = first.rc == -signal.SIGKILL
        else:
            # -SIGINT: the signal came before the program took Ctrl-C over, or twice.
            check(first.rc in (0, 1, -signal.SIGINT), "%s: %s" % (where, first.describe()))
            hit = first.signalled or first.injected > 0
            if first.rc in (0, 1):
                fel = first.fel_lines()
                check((first.rc == 1) == bool(fel), "%s: status and lines disagree: %s"
                      % (where, first.describe()))
                for line in fel:
                    check(line.endswith(b" " + CANCELLED_TEXT),
                          "%s: an abort may only cancel a copy: %r" % (where, line))
        if hit:
            suite.faults += 1
        if os.path.exists(tree.dst):
            after = suite.expect_versions(tree.dst, versions_of(old, new), where)
            part_way = any(e.kind == "file" and (rel not in after or after[rel].digest != e.digest)
                           for rel, e in new.items())
            outcomes[("part way" if part_way else "complete") + (", stopped" if first.rc else "")] += 1
        second = suite.run([tree.src, tree.dst])
        suite.expect_ok(second, tree.src, tree.dst, where + ", second run")
        suite.expect_mirror(tree.src, tree.dst, where + ", second run")
    suite.notes.append("%s, %d runs: %s" % ("Ctrl-C" if kind == "int" else "kill -9", iterations,
                                             ", ".join("%s %d" % kv for kv in sorted(outcomes.items()))))


def case_concurrent_runs(suite):
    """Two runs mirror the same source into the same destination at once: each
    ends, every file under a real name is always a whole version, and a later
    run converges."""
    rng = suite.rng("concurrent")
    tree = InterruptTree(suite, "concurrent", rng, 2)
    iterations = 20 if suite.long else 4
    for i in range(iterations):
        if i % 2 == 0:
            remove_tree(tree.dst)
        old = snapshot(tree.dst) if os.path.exists(tree.dst) else {}
        tree.mutate()
        new = snapshot(tree.src)
        where = "concurrent runs, iteration %d" % i
        results = []
        threads = [threading.Thread(target=lambda: results.append(suite.run([tree.src, tree.dst])))
                   for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check(len(results) == 2, "%s: a run did not finish" % where)
        suite.faults += 1
        for r in results:
            check(r.rc in (0, 1) and (r.rc == 1) == bool(r.fel_lines()), "%s: %s" % (where, r.describe()))
        suite.expect_versions(tree.dst, versions_of(old, new), where)
        second = suite.run([tree.src, tree.dst])
        suite.expect_ok(second, tree.src, tree.dst, where + ", next run")
        suite.expect_mirror(tree.src, tree.dst, where + ", next run")


def case_injected_errors(suite):
    """System calls of the copy fail (strace fault injection) at chosen moments: the
    file fails with the system's text for that error, its old version stays, no
    partial file or temporary is left, the run goes on, and the next run converges.
    With copy_file_range refused altogether, the plain read/write path must
    produce the same mirror."""
    if not suite.strace:
        raise CaseSkipped("strace is not installed")
    rng = suite.rng("inject")
    tree = InterruptTree(suite, "inject", rng, 2)
    suite.expect_ok(suite.run([tree.src, tree.dst]), tree.src, tree.dst, "inject setup")
    rules = [("copy_file_range", errno.EIO), ("copy_file_range", errno.ENOSPC),
             ("fchmod", errno.EIO), ("utimensat", errno.EROFS), ("linkat", errno.EDQUOT),
             ("renameat", errno.EXDEV)]
    iterations = len(rules) * (4 if suite.long else 1)
    failed_calls = 0
    for i in range(iterations):
        call, code = rules[i % len(rules)]
        old = snapshot(tree.dst)
        tree.mutate()
        new = snapshot(tree.src)
        when = rng.randrange(1, 4)
        rule = "inject=%s:error=%s:when=%d+" % (call, errno.errorcode[code], when)
        where = "inject %s" % rule
        first = suite.run([tree.src, tree.dst], inject=[rule])
        text = os.strerror(code).encode()
        if first.injected:
            suite.faults += 1
            failed_calls += first.injected
        check(first.rc in (0, 1), "%s: %s" % (where, first.describe()))
        for line in first.fel_lines():
            check(line.startswith(b"fel: " + tree.dst), "%s: odd line %r" % (where, line))
            check(line.endswith(b" " + text), "%s: wrong text in %r" % (where, line))
        check((first.rc == 1) == bool(first.fel_lines()), "%s: %s" % (where, first.describe()))
        suite.expect_versions(tree.dst, versions_of(old, new), where, temp_ok=False)
        second = suite.run([tree.src, tree.dst])
        suite.expect_ok(second, tree.src, tree.dst, where + ", second run")
        suite.expect_mirror(tree.src, tree.dst, where + ", second run")
    # No in-kernel copy at all: the read/write path.
    fresh = tree.dst + b"-plain"
    result = suite.run([tree.src, fresh], inject=["inject=copy_file_range:error=EXDEV"])
    suite.expect_ok(result, tree.src, fresh, "copy_file_range refused")
    suite.expect_mirror(tree.src, fresh, "copy_file_range refused")
    suite.faults += 1
    failed_calls += result.injected
    suite.notes.append("injected errors: %d runs, %d system calls failed on purpose"
                       % (iterations + 1, failed_calls))


# -- source changes ----------------------------------------------------------

def make_changing_dir(src, rel, rng, stamp):
    mkdirs_at(src, rel + b"/gone_dir/inner")
    content = {
        b"vanish": patterned(rng, 70_000, b"vanish"),
        b"grow": patterned(rng, 60_000, b"grow"),
        b"shrink": patterned(rng, 3 << 20, b"shrink"),
        b"steady": patterned(rng, 40_000, b"steady"),
        b"gone_dir/a": b"a" * 1000,
        b"gone_dir/inner/b": b"b" * 2000,
    }
    for name, data in content.items():
        write_at(src, rel + b"/" + name, data, mtime_ns=stamp)


def change_source(base, rng, keep=None):
    """The changes made while the program is held: one file removed, one grown,
    one shrunk (each rewritten in place with other bytes), a directory removed and a
    file added. `keep` (a name) is the file being opened: it is changed in place
    only."""
    def apply():
        if keep != b"vanish":
            os.unlink(base + b"/vanish")
        rewrite_in_place(base + b"/grow", patterned(rng, 2 << 20, b"grown"))
        rewrite_in_place(base + b"/shrink", b"shrunk to a few bytes")
        if keep is None:
            remove_tree(base + b"/gone_dir")
        write_at(base, b"appeared", b"new after the survey")
    return apply


def case_source_changes(suite):
    """The source changes while the program runs, at exact points reached by
    holding the program at a permission event: between the survey and the copy
    pass, at the open of a file already listed, and in the middle of copying a
    large file (grown, shrunk, removed). Each run ends, reports or copies what is
    there at copy time, leaves no partial or mixed file, and the next run converges."""
    need_root("fanotify")
    rng = suite.rng("source-changes")
    stamp = 1_600_000_000 * 10**9
    scenarios = ["between passes", "at open"] + ["during copy: " + w for w in ("grow", "shrink", "remove")]
    problems = []
    for scenario in scenarios:
        try:
            source_change_scenario(suite, rng, stamp, scenarios.index(scenario), scenario)
        except CaseFailure as failure:
            problems.append(str(failure))
    check(not problems, "; ".join(problems))


def source_change_scenario(suite, rng, stamp, index, scenario):
    """One source change made while the program is held at a permission event."""
    top = suite.path("change-%d" % index)
    src, dst = top + b"/src", top + b"/dst"
    os.makedirs(src)
    write_at(src, b"before", b"copied first or last", mtime_ns=stamp)
    make_changing_dir(src, b"changing", rng, stamp)
    write_at(src, b"changing/big", patterned(rng, 20 << 20, b"big"), mtime_ns=stamp)
    base = src + b"/changing"
    original = snapshot(src)
    fired = []
    directory_opens = []

    if scenario == "between passes":
        marks = [(base, FAN_OPEN_PERM | FAN_ONDIR)]

        def decide(mask, path):
            if path != base:
                return None
            directory_opens.append(path)
            if len(directory_opens) == 2 and not fired:  # the copy pass lists it
                fired.append(path)
                return change_source(base, rng)
            return None
    elif scenario == "at open":
        marks = [(base, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD)]

        def decide(mask, path):
            name = os.path.basename(path)
            if fired or os.path.dirname(path) != base or not os.path.isfile(path):
                return None
            fired.append(name)
            return change_source(base, rng, keep=name)
    else:
        what = scenario.split(": ")[1]
        big = base + b"/big"
        marks = [(big, FAN_ACCESS_PERM)]
        reads = []

        def decide(mask, path):
            if path != big or fired:
                return None
            reads.append(mask)
            if len(reads) < 2:
                return None
            fired.append(what)

            def apply():
                if what == "grow":
                    rewrite_in_place(big, patterned(rng, 30 << 20, b"big grown"))
                elif what == "shrink":
                    rewrite_in_place(big, patterned(rng, 1 << 20, b"big shrunk"))
                else:
                    os.unlink(big)
            return apply

    pause = PauseAt(marks, decide)
    try:
        first = suite.run([src, dst])
    finally:
        pause.close()
    where = "source changes %s" % scenario
    check(fired, "%s: the program never reached the pause point (%s)" % (where, first.describe()))
    suite.faults += 1
    check(first.rc in (0, 1) and (first.rc == 1) == bool(first.fel_lines()),
          "%s: %s" % (where, first.describe()))
    current = snapshot(src)
    for line in first.fel_lines():
        check(line.startswith(b"fel: " + dst + b"/changing/"), "%s: odd line %r" % (where, line))
    suite.expect_versions(dst, versions_of(original, current), where, temp_ok=False)
    if scenario == "between passes":
        # The copy pass saw only the changed tree: the first run is already exact.
        suite.expect_ok(first, src, dst, where)
        suite.expect_mirror(src, dst, where)
    elif scenario == "at open":
        name = fired[0]
        check(snapshot(dst).get(b"changing/" + name) is not None
              and snapshot(dst)[b"changing/" + name].digest == current[b"changing/" + name].digest
              if name != b"vanish" else True,
              "%s: %r not copied as it was when opened" % (where, name))
    else:
        what = scenario.split(": ")[1]
        busy = b"fel: " + dst + b"/changing/big " + os.strerror(errno.EBUSY).encode()
        if what == "remove":
            # The open file is still whole: copied as it was.
            suite.expect_ok(first, src, dst, where)
        elif first.fel_lines():
            # Written to while copied: reported, never put in place half old, half new.
            check(first.fel_lines() == [busy], "%s: %s" % (where, first.describe()))
            check(b"changing/big" not in snapshot(dst), "%s: mixed copy kept" % where)
        else:
            # A file opened ahead of its copy is copied once more when it changed
            # after it was opened: then it arrives whole, as it is now.
            suite.expect_ok(first, src, dst, where)
            check(snapshot(dst)[b"changing/big"].digest == current[b"changing/big"].digest,
                  "%s: copied again, but not as it is now" % where)
    second = suite.run([src, dst])
    suite.expect_ok(second, src, dst, where + ", second run")
    # The program never deletes: a file copied before its source was removed stays.
    suite.expect_mirror(src, dst, where + ", second run",
                        extra_ok=[b"changing/big"] if scenario.endswith("remove") else [])


# -- names -------------------------------------------------------------------

BAD_NAMES = [
    b"new\nline", b"\xff\xfe not utf-8", b"\xc3\x28 broken sequence", b"a" * 255,
    ("\u00e9" * 127 + "x").encode(), b"-leading-dash", b"--help", b"back\\slash", b"Case",
    b"case", b"CASE", b" leading blank", b"trailing blank ", b"trailing dot.", b"tab\tname",
    b"\x01\x1f control", b"%s%n%x", b"*?[glob]", b"nul.txt", b"...", b".hidden", b"a:b",
    b'quote"d', b"\xef\xbb\xbfbom", b"\xe2\x80\xae right-to-left", b"\x7f delete",
]


def case_bad_names(suite):
    """Names with a newline, bytes that are not UTF-8, 255 bytes, a leading dash, a
    backslash, case-only differences and other odd characters, as files and as
    directories: all copy byte-exact; nothing is written elsewhere."""
    rng = suite.rng("bad-names")
    top = suite.path("names")
    src, dst = top + b"/src", top + b"/dst"
    os.makedirs(src)
    os.makedirs(top + b"/outside")
    write_at(top, b"outside/witness", b"outside")
    for i, name in enumerate(BAD_NAMES):
        write_at(src, name, name + rng.randbytes(rng.randrange(3000)), mtime_ns=(1_600_000_000 + i) * 10**9)
        folder = (b"d-" + name)[:255]
        mkdirs_at(src, folder)
        write_at(src, folder + b"/" + name, rng.randbytes(100))
    long_dir = b"D" * 255
    mkdirs_at(src, long_dir + b"/" + b"E" * 255)
    write_at(src, long_dir + b"/" + b"E" * 255 + b"/" + b"F" * 255, b"deep long names")
    outside = snapshot(top, skip=(b"dst",))
    result = suite.run([src, dst])
    suite.faults += len(BAD_NAMES)
    suite.expect_ok(result, src, dst, "bad names")
    suite.expect_mirror(src, dst, "bad names")
    suite.expect_unchanged(outside, top, "bad names", skip=(b"dst",))


def case_deeper_than_path_max(suite):
    """A source tree deeper than PATH_MAX, and a destination argument longer than
    PATH_MAX: each file copies byte-exact or fails with its own line; no name is
    cut and nothing lands anywhere else."""
    rng = suite.rng("deep")
    top = suite.path("deep")
    os.makedirs(top)
    src = top + b"/src"
    level = b"L" * 200
    files = {}
    rel = b""
    for depth in range(1, 31):
        rel += (b"/" if rel else b"") + level + b"%02d" % depth
        mkdirs_at(src, rel)
        if depth % 5 == 0:
            files[rel + b"/file%02d" % depth] = rng.randbytes(rng.randrange(5000))
    for path, data in files.items():
        write_at(src, path, data, mtime_ns=1_600_000_000 * 10**9)
    long_dst = top + b"/" + b"/".join([b"T" * 250] * 18) + b"/dst"
    cases = [(src, top + b"/dst"), (src, long_dst)]
    outside = snapshot(top, skip=(b"dst", b"T" * 250))
    for source, dst in cases:
        result = suite.run([source, dst])
        suite.faults += 1
        where = "deep tree into %d-byte destination" % len(dst)
        check(result.rc in (0, 1), "%s: %s" % (where, result.describe()))
        failed = {l[5:].rsplit(b" ", 1)[0] if b" " in l[5:] else l[5:] for l in result.fel_lines()}
        if not is_dir(dst):
            check(dst in failed, "%s: root neither made nor reported" % where)
            continue
        copy = snapshot(dst)
        original = snapshot(source)
        for rel_path, e in original.items():
            if e.kind != "file":
                continue
            suite.files_checked += 1
            got = copy.get(rel_path)
            if got is None:
                check(any((dst + b"/" + rel_path).startswith(f) for f in failed),
                      "%s: %d-byte path neither copied nor reported" % (where, len(rel_path)))
            else:
                check(got.digest == e.digest, "%s: content differs at depth" % where)
                if got.digest != e.digest:
                    suite.lost += 1
        extra = set(copy) - set(original)
        check(not extra, "%s: entries that are not in the source: %r" % (where, sorted(extra)[:3]))
    suite.expect_unchanged(outside, top, "deep", skip=(b"dst", b"T" * 250))

    # Each level being walked holds an open listing: a tree deeper than the soft
    # open-file limit must still be copied whole, not cut short in silence.
    many = top + b"/many-levels"
    rel = b"/".join([b"d"] * 300)
    write_at(many, rel + b"/bottom", b"bottom")
    write_at(many, b"d/d/top", b"top")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard < 400:
        suite.notes.append("deep: open-file hard limit %d too low for 300 levels" % hard)
        return
    result = suite.run([many, top + b"/many-dst"], soft_open_files=64)
    suite.faults += 1
    suite.expect_ok(result, many, top + b"/many-dst", "300 levels with 64 open files allowed")
    suite.expect_mirror(many, top + b"/many-dst", "300 levels with 64 open files allowed")


# -- links and nesting ---------------------------------------------------------

def case_links_and_nesting(suite):
    """Directory link cycles, links out of the source, dangling and looping links;
    a destination inside the source (also reached through a link); links planted in
    the destination where the source has a directory or a file; and a destination
    directory swapped for a link while the run is inside it. Every run ends and
    nothing outside the destination changes."""
    rng = suite.rng("links")
    top = suite.path("links")
    src = top + b"/src"
    outside = top + b"/outside"
    for d in (b"a/b", b"c"):
        mkdirs_at(src, d)
    write_at(src, b"a/b/file", b"file in a/b")
    write_at(src, b"c/file", rng.randbytes(5000))
    os.symlink(b"..", src + b"/a/up")
    os.symlink(b"../..", src + b"/a/b/top")
    os.symlink(b".", src + b"/c/self")
    os.symlink(src, src + b"/c/absolute-root")
    os.symlink(b"loop2", src + b"/loop1")
    os.symlink(b"loop1", src + b"/loop2")
    os.symlink(b"missing-target", src + b"/dangling")
    mkdirs_at(outside, b"dir/sub")
    write_at(outside, b"target", b"outside target")
    write_at(outside, b"dir/sub/x", b"outside x")
    os.symlink(b"../outside/dir", src + b"/to-outside")
    watched = snapshot(top)

    # 1. Cycles end; the link out of the source is copied as a directory.
    dst = top + b"/dst1"
    result = suite.run([src, dst])
    suite.faults += 6
    check(result.rc == 1, "cycles: expected the broken links reported, " + result.describe())
    fel = result.fel_lines()
    reported = sorted(l[5:].split(b" ", 1)[0] for l in fel)
    check(reported == sorted(dst + b"/" + n for n in (b"dangling", b"loop1", b"loop2")),
          "cycles: reported %r" % reported)
    copy = snapshot(dst)
    expected_files = {b"a/b/file", b"c/file", b"to-outside/sub/x"}
    check({r for r, e in copy.items() if e.kind == "file"} == expected_files,
          "cycles: files copied %r" % sorted(r for r, e in copy.items() if e.kind == "file"))
    check(all(e.kind != "link" for e in copy.values()), "cycles: a link was created")
    suite.files_checked += len(expected_files)
    suite.expect_unchanged(watched, top, "cycles", skip=(b"dst1",))

    # 2. Destination inside the source, given directly, deeper down and through a
    # link; twice each. The destination root is never surveyed or copied into itself.
    forms = [(b"backup", b"backup"), (b"docs/nested-backup", b"docs/nested-backup"),
             (b"@link", b"via-link")]
    for index, (given, root_rel) in enumerate(forms):
        inner = top + b"/inner-src%d" % index
        mkdirs_at(inner, b"docs/deep")
        write_at(inner, b"docs/deep/a", b"a")
        want = sorted(snapshot(inner))
        if given == b"@link":
            mkdirs_at(inner, root_rel)
            os.symlink(inner + b"/" + root_rel, top + b"/backup-link")
            dst_arg = top + b"/backup-link"
        else:
            dst_arg = inner + b"/" + given
        for run in range(2):
            result = suite.run([inner, dst_arg])
            suite.faults += 1
            suite.expect_ok(result, inner, dst_arg, "destination inside the source")
        got = sorted(snapshot(inner + b"/" + root_rel))
        check(got == want, "destination inside the source %r: %r != %r" % (dst_arg, got[:8], want[:8]))

    # 3. Links planted in the destination.
    plant_src = top + b"/plant-src"
    mkdirs_at(plant_src, b"sub/deeper")
    write_at(plant_src, b"sub/inner", b"inner")
    write_at(plant_src, b"sub/deeper/x", b"x")
    write_at(plant_src, b"file", b"new content")
    write_at(plant_src, b"file-over-dir-link", b"file content")
    dst = top + b"/dst3"
    mkdirs_at(dst, b"")
    os.symlink(outside + b"/dir", dst + b"/sub")
    os.symlink(outside + b"/target", dst + b"/file")
    os.symlink(outside + b"/dir", dst + b"/file-over-dir-link")
    watched = snapshot(top, skip=(b"dst3",))
    result = suite.run([plant_src, dst])
    suite.faults += 3
    check(result.rc == 1, "planted links: " + result.describe())
    fel = result.fel_lines()
    check(b"fel: " + dst + b"/sub" in fel, "planted links: link in place of a directory not reported: %r" % fel)
    check(any(l.startswith(b"fel: " + dst + b"/sub/inner ") for l in fel),
          "planted links: file below it not reported: %r" % fel)
    copy = snapshot(dst)
    for name, data in ((b"file", b"new content"), (b"file-over-dir-link", b"file content")):
        check(copy[name].kind == "file" and copy[name].size == len(data),
              "planted links: %r not replaced by the copy" % name)
    suite.expect_unchanged(watched, top, "planted links", skip=(b"dst3",))

    # 4. The destination root itself is a link the user chose: written through.
    os.makedirs(top + b"/real-root")
    os.symlink(top + b"/real-root", top + b"/root-link")
    result = suite.run([plant_src, top + b"/root-link"])
    suite.expect_ok(result, plant_src, top + b"/root-link", "destination root is a link")
    suite.expect_mirror(plant_src, top + b"/real-root", "destination root is a link")

    # 5. A destination directory swapped for a link while the run copies into it.
    if os.geteuid() == 0:
        swap_src = top + b"/swap-src"
        mkdirs_at(swap_src, b"sub")
        for i in range(5):
            write_at(swap_src, b"sub/f%d" % i, b"payload %d" % i)
        dst = top + b"/dst5"
        fired = []

        def decide(mask, path):
            if fired or os.path.dirname(path) != swap_src + b"/sub":
                return None
            fired.append(path)

            def swap():
                os.rename(dst + b"/sub", dst + b"/sub-moved")
                os.symlink(outside + b"/dir", dst + b"/sub")
            return swap

        watched = snapshot(top, skip=(b"dst5",))
        try:
            pause = PauseAt([(swap_src + b"/sub", FAN_OPEN_PERM | FAN_EVENT_ON_CHILD)], decide)
        except CaseSkipped as refused:
            suite.notes.append("links: swap while running skipped: %s" % refused)
            return
        try:
            result = suite.run([swap_src, dst])
        finally:
            pause.close()
        suite.faults += 1
        check(fired, "swap: the pause point was never reached: " + result.describe())
        # The directory already made is kept open: its files follow it to its new
        # name inside the destination, or fail; none goes through the link.
        check(result.rc in (0, 1), "swap: " + result.describe())
        landed = snapshot(dst)
        reported = b"".join(result.fel_lines())
        for i in range(5):
            name = b"sub/f%d" % i
            check(b"sub-moved/f%d" % i in landed or dst + b"/" + name in reported,
                  "swap: %r neither copied nor reported: %s" % (name, result.describe()))
        suite.expect_unchanged(watched, top, "destination swapped for a link", skip=(b"dst5",))
    else:
        suite.notes.append("links: swap while running skipped (fanotify needs root)")


# -- load ----------------------------------------------------------------------

def make_empty_files(directory, count, prefix=b"e"):
    os.makedirs(directory, exist_ok=True)
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(count):
            os.close(os.open(b"%s%07d" % (prefix, i), os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    finally:
        os.close(fd)


def case_load(suite):
    """One directory with 100,000 entries (and, in the long variant, a tree of a
    million empty files): the run completes, the mirror is exact, and the peak
    resident memory grows by at most a bounded amount over a tiny run's."""
    top = suite.path("load")
    small_src = top + b"/small"
    make_empty_files(small_src, 10)
    # The sanitizer's quarantine keeps freed memory for a while; without it the
    # peak shows what the program holds.
    env = {"ASAN_OPTIONS": suite.env["ASAN_OPTIONS"] + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}
    baseline = suite.run([small_src, top + b"/small-dst"], env_extra=env, measure_memory=True)
    src = top + b"/src"
    make_empty_files(src + b"/wide", 100_000)
    if suite.long:
        for d in range(1000):
            make_empty_files(src + b"/tree/d%04d" % d, 1000)
    dst = top + b"/dst"
    result = suite.run([src, dst], env_extra=env, measure_memory=True)
    suite.expect_ok(result, src, dst, "load")
    count = len(os.listdir(dst + b"/wide"))
    check(count == 100_000, "load: %d of 100000 entries copied" % count)
    suite.files_checked += count
    runs = [result]
    if suite.long:
        suite.expect_mirror(src, dst, "load")
        runs.append(suite.run([src, dst], env_extra=env, measure_memory=True))
        suite.expect_ok(runs[-1], src, dst, "load, repeated")
    elif suite.rsync:
        listing = subprocess.run([suite.rsync, "-a", "--omit-dir-times", "--dry-run",
                                  "--itemize-changes", src + b"/", dst + b"/"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(listing.returncode == 0 and listing.stdout == b"",
              "load: rsync sees differences: %r" % listing.stdout[:400])
    peak = max(r.maxrss_kb for r in runs)
    suite.peak_rss["load"] = (baseline.maxrss_kb, peak)
    bound_kb = 16 * 1024
    check(peak - baseline.maxrss_kb <= bound_kb,
          "load: peak memory grew by %d KiB over a tiny run's (bound %d KiB)"
          % (peak - baseline.maxrss_kb, bound_kb))
    remove_tree(top)


CASES = [
    ("disk_full", case_disk_full),
    ("device_write_failure", case_device_write_failure),
    ("inodes_exhausted", case_inodes_exhausted),
    ("read_only_destination", case_read_only_destination),
    ("no_permission", case_no_permission),
    ("read_only_directories", case_read_only_directories),
    ("source_changes", case_source_changes),
    ("interrupt_ctrl_c", lambda s: case_interruption(s, "int")),
    ("interrupt_kill", lambda s: case_interruption(s, "kill")),
    ("kill_at_every_step", case_kill_at_every_step),
    ("injected_errors", case_injected_errors),
    ("concurrent_runs", case_concurrent_runs),
    ("bad_names", case_bad_names),
    ("deeper_than_path_max", case_deeper_than_path_max),
    ("links_and_nesting", case_links_and_nesting),
    ("load", case_load),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True, help="the tervik program to test")
    parser.add_argument("--long", action="store_true",
                        default=os.environ.get("TERVIK_LONG_TESTS") == "1",
                        help="many more iterations and the million-file tree")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--only", action="append", help="run only the named case (repeatable)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = int(os.environ.get("TERVIK_FAULT_SEED", random.SystemRandom().randrange(1 << 31)))
    suite = Suite(args)
    print("fault suite: seed %d%s, binary %s, work %s" % (
        args.seed, ", long variant" if suite.long else "", suite.binary, show(suite.work)), flush=True)
    failed = []
    started = time.monotonic()
    for name, case in CASES:
        if args.only and name not in args.only:
            continue
        t0 = time.monotonic()
        try:
            case(suite)
            print("PASS %-22s %6.1f s" % (name, time.monotonic() - t0), flush=True)
        except CaseSkipped as skip:
            print("SKIP %-22s %s" % (name, skip), flush=True)
        except CaseFailure as failure:
            failed.append(name)
            print("FAIL %-22s %s" % (name, failure), flush=True)
        except Exception as exc:  # noqa: BLE001 - a broken case is a failure, not a crash
            failed.append(name)
            print("FAIL %-22s suite error: %r" % (name, exc), flush=True)
            traceback.print_exc(file=sys.stdout)
    for note in suite.notes:
        print("note: " + note)
    for name, (base, peak) in suite.peak_rss.items():
        print("peak RSS %s: tiny run %d KiB, load runs %d KiB" % (name, base, peak))
    print("summary: %d runs, %d faults injected, %d files checked, %d files lost or corrupted, "
          "%d cases failed, %.0f s (seed %d)" % (suite.runs, suite.faults, suite.files_checked,
                                                 suite.lost, len(failed), time.monotonic() - started,
                                                 args.seed))
    if failed or args.keep:
        print("work folder kept: %s" % show(suite.work))
    else:
        remove_tree(suite.work)
    return 1 if failed or suite.lost else 0


if __name__ == "__main__":
    sys.exit(main())
