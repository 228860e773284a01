#!/usr/bin/env python3
"""The real program with its destination's power cut: what a drive holds when
it loses power or is pulled out during a run, or the moment the run has ended.

Each destination file system (ext4, exFAT through exfat-fuse, FAT through the
kernel's vfat or else fusefat) lives on a loop device whose backing image sits on
an XFS file system of the test's own, so that a reflink copy of the image is an
instant, whole picture of what the device holds: that copy is the drive after
the cut. The kernel's write-back is made eager for the test's length (and put
back after), or nothing would reach the device in a short run and every cut
would look clean.

Per file system two runs are cut: a first copy into an empty file system, and a
repeat over an older mirror that is on the device, after 5-10 % of the source
files changed (new content, some of the same size, newer stamps). Both are
rehearsed first, uncut, on a file system like it: the rehearsal must mirror
exactly, and its length places the cuts. Each run is then cut at a few moments
drawn from the seed and once the instant it exits. Every copy is checked by
fsck, mounted, and each file found under its real name must be a whole version
the source had, or out of date by the program's freshness rule so that the next
run replaces it; a file the next run would keep but whose content is not the
source's is wrong. At the exit moment every file must be
there and whole, and fsck must find nothing to repair. Then the program runs
again on each copy and must make an exact mirror. A table of what every cut
held is printed at the end.

    python3 tests/power_cut.py --binary build-test/tervik [--seed N] [--only ext4|exfat|fat]
Exit status 0 when every case passed, 1 on a failure, 77 when every case was
skipped (with the reason).
"""
import argparse
import errno
import fcntl
import hashlib
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_filesystems import CaseSkipped, Runner, TEMPORARY_PREFIX, run_tool  # noqa: E402

SKIPPED = 77
NAMESPACE_MARK = "TERVIK_POWER_CUT_NAMESPACE"
# Dirty data is written back once it is a tenth of a second old, looked for
# every hundredth: most of a run reaches the device while it goes on, but what
# it wrote in its last moments is still in memory when it ends, unless it flushes.
EAGER_WRITEBACK = {"vm/dirty_expire_centisecs": "10", "vm/dirty_writeback_centisecs": "1"}
# The ioctl behind `cp --reflink=always`: the clone shares the image's blocks.
FICLONE = 0x40049409
CUTS_DURING_A_RUN = 4
IMAGE_MIB = 160


# ---- The source tree ----

def make_tree(root, rng):
    """A few hundred files of random content in some tens of directories:
    mostly 1-64 KiB, a few of 1-8 MiB, stamped over the last years."""
    dirs = [b""]
    for n in range(30):
        dirs.append(os.path.join(rng.choice(dirs), b"dir%02d" % n))
    now = int(time.time())
    files = {}
    for n in range(300):
        rel = os.path.join(rng.choice(dirs), b"file%03d.bin" % n)
        size = rng.randint(1024, 64 * 1024) if n >= 3 else rng.randint(1 << 20, 8 << 20)
        files[rel] = (size, now - rng.randint(30 * 86400, 5 * 365 * 86400))
    for rel, (size, when) in files.items():
        write_file(root, rel, rng.randbytes(size), when)
    return sorted(files)


def write_file(root, rel, data, when):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (when, when))


def change_some(root, files, rng):
    """Gives 5-10 % of the files new content and a newer stamp: half keep their
    size, the others grow or shrink."""
    changed = rng.sample(files, max(2, len(files) * rng.randint(5, 10) // 100))
    for n, rel in enumerate(changed):
        path = os.path.join(root, rel)
        st = os.stat(path)
        size = st.st_size if n % 2 == 0 else max(1, st.st_size + rng.randint(-4096, 4096))
        write_file(root, rel, rng.randbytes(size), min(int(time.time()) - 60,
                                                        int(st.st_mtime) + rng.randint(86400, 90 * 86400)))
    return changed


def real_names(root):
    """The regular files below `root`, but for the program's temporaries and
    staging place."""
    found = []
    for here, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(TEMPORARY_PREFIX)]
        for name in names:
            path = os.path.join(here, name)
            if not name.startswith(TEMPORARY_PREFIX) and os.path.isfile(path):
                found.append(os.path.relpath(path, root))
    return found


def shown(paths):
    return ", ".join(os.fsdecode(p) for p in paths[:5]) + (" ..." if len(paths) > 5 else "")


def digest_of(path):
    with open(path, "rb") as f:
        return hashlib.blake2b(f.read()).digest()


def digests(root, files):
    return {rel: digest_of(os.path.join(root, rel)) for rel in files}


# ---- The program's freshness rule, as it reads a destination ----

def packed_stamp(seconds):
    t = time.localtime(seconds)
    if t.tm_year < 1980:
        return -1
    date = (t.tm_year - 1980) * 512 + t.tm_mon * 32 + t.tm_mday
    return date << 16 | (t.tm_hour * 2048 + t.tm_min * 32 + t.tm_sec // 2)


def shown_stamp(st):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(st.st_mtime_ns // 10**9)).encode()


def copy_needed(destination, source):
    """Whether the next run replaces a destination file (stat results of both)."""
    d_age = packed_stamp(destination.st_mtime_ns // 10**9)
    s_age = packed_stamp(source.st_mtime_ns // 10**9)
    return d_age < s_age or (destination.st_size != source.st_size and int(d_age / 10) <= int(s_age / 10))


# ---- Devices and mounts ----

STOP_ASKED = False


def stop_if_asked():
    if STOP_ASKED:
        raise KeyboardInterrupt


class Machine:
    """Loop devices and mounts this test made, undone in reverse order."""

    def __init__(self):
        self.undo = []

    def attach(self, image, direct_io):
        args = ["losetup", "--find", "--show"] + (["--direct-io=on"] if direct_io else []) + [image]
        device = run_tool(args).strip()
        self.undo.append(("loop", device))
        return device

    def detach(self, device):
        if ("loop", device) in self.undo:
            self._undo_one(("loop", device))

    def mount(self, args, mountpoint, device):
        """Mounts with `args`; `device` is what its FUSE daemon holds open, if any."""
        os.makedirs(mountpoint, exist_ok=True)
        run_tool(args)
        self.undo.append(("mount", mountpoint, device))

    def unmount(self, mountpoint):
        for entry in self.undo:
            if entry[0] == "mount" and entry[1] == mountpoint:
                self._undo_one(entry)
                return

    def _undo_one(self, entry):
        self.undo.remove(entry)
        if entry[0] == "mount":
            _, mountpoint, device = entry
            for _ in range(50):
                if subprocess.run(["umount", mountpoint], stderr=subprocess.DEVNULL).returncode == 0:
                    break
                time.sleep(0.1)
            else:
                subprocess.run(["umount", "-l", mountpoint])
            # A FUSE daemon writes what it still holds as it ends, after umount
            # has returned: its device is done with once nobody holds it open.
            if device:
                wait_until_closed(device)
        else:
            for _ in range(50):
                if subprocess.run(["losetup", "-d", entry[1]], stderr=subprocess.DEVNULL).returncode == 0:
                    return
                time.sleep(0.1)
            print("note: cannot detach %s" % entry[1])

    def close(self, work):
        # A device attached by a losetup that ended before its answer was read
        # is found by its image, which only this test's work directory holds.
        listed = subprocess.run(["losetup", "--list", "--noheadings", "--output", "NAME,BACK-FILE"],
                                stdout=subprocess.PIPE).stdout
        known = [e[1] for e in self.undo if e[0] == "loop"]
        for line in listed.splitlines():
            name, _, backing = line.strip().partition(b" ")
            name = os.fsdecode(name)
            if backing.strip().startswith(work + b"/") and name not in known:
                subprocess.run(["losetup", "-d", name])
        while self.undo:
            try:
                self._undo_one(self.undo[-1])
            except Exception as error:  # teardown goes on
                print("note: teardown: %s" % error)


def wait_until_closed(device, seconds=10):
    real = os.path.realpath(device)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not any(holds_open(pid, real) for pid in os.listdir("/proc") if pid.isdigit()):
            return
        time.sleep(0.05)


def holds_open(pid, path):
    try:
        fds = os.listdir("/proc/%s/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == path:
                return True
        except OSError:
            pass
    return False


def clone(image, copy):
    with open(image, "rb") as source, open(copy, "wb") as target:
        fcntl.ioctl(target.fileno(), FICLONE, source.fileno())


def flush_device(device):
    fd = os.open(device, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


# ---- The file systems ----

class FileSystem:
    name = ""
    needs_fuse = False
    # fsck's exit statuses that mean "errors corrected".
    repaired = ()

    def verdict(self, status, said):
        """What fsck's exit status and words say: clean, repaired or broken."""
        return "clean" if status == 0 else "repaired" if status in self.repaired else "broken"

    def make(self, image):
        raise NotImplementedError

    def mount_args(self, device, mountpoint):
        raise NotImplementedError

    def fsck(self, device):
        """fsck with repairs; its exit status and the end of what it said."""
        done = subprocess.run(self.fsck_args(device), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=120)
        return done.returncode, done.stdout.decode(errors="replace").strip()


class Ext4(FileSystem):
    name = "ext4"
    repaired = (1, 2, 3)

    def make(self, image):
        run_tool(["mkfs.ext4", "-q", "-F", image])

    def mount_args(self, device, mountpoint):
        return ["mount", "-t", "ext4", device, mountpoint]

    def fsck(self, device):
        # Replaying the journal is what mounting does, not a repair: it goes first,
        # so that the full check's status says whether anything was lost.
        subprocess.run(["e2fsck", "-y", "-E", "journal_only", device], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        return super().fsck(device)

    def fsck_args(self, device):
        return ["e2fsck", "-fy", device]

    # Counts that ext4 keeps in the superblock only when it is unmounted; a cut
    # always finds them old, which says nothing of what was lost.
    SUMMARY_ONLY = ("Free blocks count wrong", "Free inodes count wrong", "Fix? yes", "Pass ",
                    "e2fsck ", "***** FILE SYSTEM WAS MODIFIED *****", "Padding at end of inode bitmap")

    def verdict(self, status, said):
        if status == 1:
            lines = [line.strip() for line in said.splitlines() if line.strip()]
            # The last line is the summary of files and blocks.
            if all(any(part in line for part in self.SUMMARY_ONLY) for line in lines[:-1]):
                return "clean"
        return super().verdict(status, said)


class Exfat(FileSystem):
    name = "exfat"
    needs_fuse = True
    repaired = (1, 2)

    def make(self, image):
        run_tool(["mkfs.exfat", image])

    def mount_args(self, device, mountpoint):
        return ["mount.exfat-fuse", device, mountpoint]

    def fsck_args(self, device):
        return ["fsck.exfat", "-y", device]


class Fat(FileSystem):
    name = "fat"
    repaired = (1,)

    def __init__(self):
        with open("/proc/filesystems") as f:
            self.kernel_driver = any(line.split()[-1] == "vfat" for line in f if line.strip())
        self.needs_fuse = not self.kernel_driver

    def make(self, image):
        run_tool(["mkfs.vfat", "-F", "32", image])

    def mount_args(self, device, mountpoint):
        if self.kernel_driver:
            return ["mount", "-t", "vfat", device, mountpoint]
        return ["fusefat", "-o", "rw+", device, mountpoint]

    def fsck_args(self, device):
        return ["fsck.vfat", "-a", "-w", device]

    def verdict(self, status, said):
        # Mounted FAT is marked dirty until it is unmounted; a cut always finds
        # the mark, which says nothing of what was lost.
        complaints = [line for line in said.splitlines()[1:-1] if line.strip() not in (
            "Dirty bit is set. Fs was not properly unmounted and some data may be corrupt.",
            "Automatically removing dirty bit.", "Performing changes.")]
        if status == 1 and not complaints:
            return "clean"
        return super().verdict(status, said)


# ---- Runs cut short ----

class Cut:
    """One copy of the device: when it was taken and what it held."""

    def __init__(self, image, seconds, at_exit):
        self.image = image
        self.seconds = seconds
        self.at_exit = at_exit
        self.moment = "%.2f s%s" % (seconds, ", exit" if at_exit else "")
        self.counts = dict(intact=0, old=0, missing=0, garbage=0, wrong=0)
        self.fsck = None
        self.converged = None


class PowerCut:
    def __init__(self, args, machine, work):
        self.binary = os.path.abspath(args.binary)
        self.seed = args.seed
        self.machine = machine
        self.work = work
        self.verbose = args.verbose
        self.runner = Runner(self.binary)
        self.rows = []
        self.failures = []

    def fail(self, fs, scenario, moment, message):
        self.failures.append("seed %d, %s, %s, %s: %s" % (self.seed, fs.name, scenario, moment, message))
        print("FAILED: %s" % self.failures[-1], flush=True)

    def run_cut(self, src, dst, image, rng, expected_seconds, label):
        """Runs the program, copying the device at random moments and the instant
        it exits. The copies, and the run's exit status and output."""
        moments = sorted(rng.uniform(0.05, 1) * expected_seconds for _ in range(CUTS_DURING_A_RUN))
        cuts = []
        process = subprocess.Popen([self.binary, src, dst], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=self.runner.env)
        pidfd = os.pidfd_open(process.pid)
        out = process.stdout.fileno()
        pipes = {out: bytearray(), process.stderr.fileno(): bytearray()}
        open_pipes = set(pipes)
        started = time.monotonic()
        deadline = started + 300
        try:
            while True:
                if STOP_ASKED:
                    process.kill()
                elapsed = time.monotonic() - started
                wait = max(0.0, (moments[0] if moments else deadline - started) - elapsed)
                readable, _, _ = select.select([pidfd] + sorted(open_pipes), [], [], wait)
                if pidfd in readable:
                    # Ended: the copy is taken before anything else happens.
                    image_copy = os.path.join(os.path.dirname(image), b"%s-exit.img" % label)
                    clone(image, image_copy)
                    cuts.append(Cut(image_copy, time.monotonic() - started, True))
                    break
                for fd in readable:
                    data = os.read(fd, 65536)
                    if data:
                        pipes[fd] += data
                    else:
                        open_pipes.discard(fd)
                elapsed = time.monotonic() - started
                if moments and elapsed >= moments[0]:
                    moments.pop(0)
                    image_copy = os.path.join(os.path.dirname(image), b"%s-%d.img" % (label, len(cuts)))
                    clone(image, image_copy)
                    cuts.append(Cut(image_copy, elapsed, False))
                if time.monotonic() > deadline:
                    process.kill()
        finally:
            os.close(pidfd)
            status = process.wait()
        for fd in open_pipes:
            while True:
                data = os.read(fd, 65536)
                if not data:
                    break
                pipes[fd] += data
        process.stdout.close()
        process.stderr.close()
        return cuts, status, bytes(pipes[out])

    def examine(self, fs, scenario, cut, src, files, old):
        """fsck, mount and check one copy of the device, then run the program on it."""
        stop_if_asked()
        device = self.machine.attach(cut.image, direct_io=False)
        mountpoint = os.path.join(self.work, b"cut")
        try:
            status, said = fs.fsck(device)
            cut.fsck = fs.verdict(status, said)
            if self.verbose and cut.fsck != "clean":
                print("fsck of %s, %s, %s (exit %d): %s" % (fs.name, scenario, cut.moment, status, said))
            if cut.fsck == "broken":
                self.fail(fs, scenario, cut.moment, "fsck left errors (exit %d): %s"
                          % (status, said[-400:]))
                return
            if cut.at_exit and cut.fsck != "clean":
                self.fail(fs, scenario, cut.moment, "fsck repaired the file system (exit %d): %s"
                          % (status, said[-400:]))
            self.machine.mount(fs.mount_args(device, mountpoint), mountpoint,
                               device if fs.needs_fuse else None)
            try:
                self.count(fs, scenario, cut, os.path.join(mountpoint, b"mirror"), src, files, old)
                self.converge(fs, scenario, cut, src, os.path.join(mountpoint, b"mirror"), files)
            finally:
                self.machine.unmount(mountpoint)
        finally:
            self.machine.detach(device)
            os.remove(cut.image)

    def count(self, fs, scenario, cut, dst, src, files, old):
        """Sorts every file under its real name on the copy; fails the kinds that
        must not be there."""
        current = digests(src, files)
        offending = {"wrong": [], "missing": [], "old": [], "garbage": []}
        for rel in files:
            path = os.path.join(dst, rel)
            try:
                st = os.stat(path)
                found = digest_of(path)
            except FileNotFoundError:
                kind = "missing"
            else:
                source = os.stat(os.path.join(src, rel))
                kind = ("intact" if found == current[rel] else "wrong" if not copy_needed(st, source)
                        else "old" if old is not None and found == old[rel] else "garbage")
                if kind == "wrong":
                    rel += b" (%d bytes of %s, stamped %s; the source %d bytes, stamped %s)" % (
                        st.st_size, b"the old version" if old is not None and found == old[rel]
                        else b"neither version", shown_stamp(st), source.st_size, shown_stamp(source))
            cut.counts[kind] += 1
            offending.get(kind, []).append(rel)
        extra = [rel for rel in real_names(dst) if rel not in current]
        if extra:
            self.fail(fs, scenario, cut.moment, "files under names the source does not have: %s"
                      % shown(extra))
        if offending["wrong"]:
            self.fail(fs, scenario, cut.moment, "%d files the next run would keep differ from the source: %s"
                      % (len(offending["wrong"]), shown(offending["wrong"])))
        if cut.at_exit:
            for kind, what in (("missing", "missing"), ("old", "still old"), ("garbage", "not whole")):
                if offending[kind]:
                    self.fail(fs, scenario, cut.moment, "%d files %s after the run ended: %s"
                              % (len(offending[kind]), what, shown(offending[kind])))

    def converge(self, fs, scenario, cut, src, dst, files):
        # fsck.vfat can leave a cut FAT image with a cluster chain that fusefat
        # then refuses to read or write: the next run reports each such file
        # with "Input/output error" and exits 1. That is the device's damage,
        # told truthfully, not a copy kept wrong: every other file must
        # converge, and the damaged ones are counted apart.
        damaged = os.strerror(errno.EIO).encode()
        tolerated = (lambda line: line.endswith(b" " + damaged)) if (
            fs.name == "fat" and cut.fsck == "repaired") else None
        cut.converged, _ = self.mirror(fs, scenario, cut.moment, src, dst, files, "the run on the copy",
                                       tolerated)

    def mirror(self, fs, scenario, moment, src, dst, files, which, tolerated=None):
        """Runs the program: whether it ended well with an exact mirror, and how
        long it took. With `tolerated`, a run whose only failures are lines it
        accepts may leave exactly the files those lines name unlike the source."""
        started = time.monotonic()
        done = self.runner.run(src, dst)
        seconds = time.monotonic() - started
        current = digests(src, files)
        unlike = [rel for rel in files if not os.path.isfile(os.path.join(dst, rel))
                  or digest_of(os.path.join(dst, rel)) != current[rel]]
        if done.returncode == 0 and not unlike:
            return True, seconds
        if tolerated is not None and done.returncode == 1:
            # Each failure's own line (the last line is the whole list).
            lines = [line for line in done.stdout.split(b"\n")
                     if line.startswith(b"fel: ") and not line.endswith(b", ")]
            named = lambda rel: any(line.startswith(b"fel: " + os.path.join(dst, rel) + b" ")
                                    for line in lines)
            if lines and all(tolerated(line) for line in lines) and all(named(rel) for rel in unlike):
                print("%s, %s, %s: the device kept %d files that fsck could not mend; reported"
                      % (fs.name, scenario, moment, len(lines)), flush=True)
                return True, seconds
        self.fail(fs, scenario, moment, "%s exited %d and left %d files unlike the source (%s): %r"
                  % (which, done.returncode, len(unlike), shown(unlike), done.stdout[-500:]))
        return False, seconds

    def file_system(self, fs, xfs, first, repeat, files, old):
        """Both cut runs on one file system, after a rehearsal of both uncut on
        another like it, which tells how long each takes, so that the cuts land
        inside them."""
        image = os.path.join(xfs, fs.name.encode() + b".img")
        mountpoint = os.path.join(self.work, b"mnt-" + fs.name.encode())
        dst = os.path.join(mountpoint, b"mirror")
        rng = random.Random("%d/%s" % (self.seed, fs.name))
        durations = {}
        for rehearsal in (True, False):
            with open(image, "wb") as f:
                f.truncate(IMAGE_MIB << 20)
            fs.make(image)
            device = self.machine.attach(image, direct_io=True)
            fuse_device = device if fs.needs_fuse else None
            try:
                self.machine.mount(fs.mount_args(device, mountpoint), mountpoint, fuse_device)
                for scenario, src, previous in (("first copy", first, None), ("repeat", repeat, old)):
                    if scenario == "repeat":
                        # The older mirror is on the device before the source changes.
                        self.machine.unmount(mountpoint)
                        flush_device(device)
                        self.machine.mount(fs.mount_args(device, mountpoint), mountpoint, fuse_device)
                    stop_if_asked()
                    if rehearsal:
                        # A fault of the uncut run is told apart from what a cut does.
                        _, durations[scenario] = self.mirror(fs, scenario, "no cut", src, dst, files,
                                                             "the uncut run")
                        continue
                    self.cut_run(fs, scenario, src, dst, image, rng, durations[scenario], files, previous)
            finally:
                self.machine.unmount(mountpoint)
                self.machine.detach(device)
                os.remove(image)

    def cut_run(self, fs, scenario, src, dst, image, rng, expected, files, previous):
        stop_if_asked()
        cuts, status, _ = self.run_cut(src, dst, image, rng, expected,
                                       b"%s-%d" % (fs.name.encode(), len(self.rows)))
        stop_if_asked()
        print("%s, %s: a run of %.2f s, exit %d, cut %d times"
              % (fs.name, scenario, cuts[-1].seconds, status, len(cuts)), flush=True)
        if status != 0:
            self.fail(fs, scenario, "the run", "exit %d" % status)
        for cut in cuts:
            try:
                self.examine(fs, scenario, cut, src, files, previous)
            except CaseSkipped as refused:
                self.fail(fs, scenario, cut.moment, "cannot examine the copy: %s" % refused)
            self.rows.append((fs.name, scenario, cut))

    def summary(self):
        print("\n%-6s %-11s %-17s %8s %7s %4s %8s %8s %6s %10s"
              % ("fs", "run", "cut at", "fsck", "intact", "old", "missing", "garbage", "wrong", "converged"))
        for name, scenario, cut in self.rows:
            c = cut.counts
            print("%-6s %-11s %-17s %8s %7d %4d %8d %8d %6d %10s"
                  % (name, scenario, cut.moment, cut.fsck or "-",
                     c["intact"], c["old"], c["missing"], c["garbage"], c["wrong"],
                     {None: "-", True: "yes", False: "NO"}[cut.converged]))
        print("(garbage: neither version, but out of date, so the next run replaces it; wrong: "
              "unlike the source and kept by the next run)")


# ---- Setup ----

class EagerWriteback:
    """The kernel's write-back made eager, and its values put back after."""

    def __enter__(self):
        self.saved = {}
        for key in EAGER_WRITEBACK:
            with open("/proc/sys/" + key) as f:
                self.saved[key] = f.read().strip()
        try:
            for key, value in EAGER_WRITEBACK.items():
                with open("/proc/sys/" + key, "w") as f:
                    f.write(value)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_):
        for key, value in self.saved.items():
            with open("/proc/sys/" + key, "w") as f:
                f.write(value)


def enter_namespace():
    """Runs this script again in a mount namespace of its own. An interrupt or
    a termination is passed on, and this side waits while the other tears down."""
    if os.environ.get(NAMESPACE_MARK):
        # Taken note of and acted on between steps (see stop_if_asked): raised in
        # the middle of one, it could leave a device attached whose name was
        # never heard, or kill an fsck halfway.
        def ask_to_stop(signum, _):
            global STOP_ASKED
            STOP_ASKED = True
        signal.signal(signal.SIGINT, ask_to_stop)
        signal.signal(signal.SIGTERM, ask_to_stop)
        return
    try:
        child = subprocess.Popen(["unshare", "--mount", "--propagation", "private", sys.executable]
                                 + sys.argv, env=dict(os.environ, **{NAMESPACE_MARK: "1"}))
    except FileNotFoundError:
        print("SKIPPED: unshare is not installed")
        sys.exit(SKIPPED)
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda signum, _: child.send_signal(signum))
    sys.exit(child.wait())


def reflinks(directory):
    probe = os.path.join(directory, b"probe")
    with open(probe, "wb") as f:
        f.write(b"x" * 4096)
    try:
        clone(probe, probe + b".copy")
        return True
    except OSError:
        return False
    finally:
        for path in (probe, probe + b".copy"):
            if os.path.exists(path):
                os.remove(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--only", help="ext4, exfat or fat")
    parser.add_argument("--verbose", action="store_true", help="what fsck said of every cut it repaired")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("SKIPPED: loop devices and mounts need root")
        return SKIPPED
    if not os.path.exists("/dev/loop-control"):
        print("SKIPPED: no loop devices (/dev/loop-control)")
        return SKIPPED
    enter_namespace()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 31)
    print("power cut: seed %d, binary %s" % (args.seed, args.binary), flush=True)
    started = time.monotonic()
    machine = Machine()
    work = tempfile.mkdtemp(prefix="tervik-powercut-").encode()
    test = PowerCut(args, machine, work)
    passed, skipped = 0, []
    try:
        xfs_image = os.path.join(work, b"xfs.img")
        with open(xfs_image, "wb") as f:
            f.truncate(1 << 30)
        xfs = os.path.join(work, b"xfs")
        try:
            run_tool(["mkfs.xfs", "-q", "-m", "reflink=1", xfs_image])
            xfs_device = machine.attach(xfs_image, direct_io=True)
            machine.mount(["mount", "-t", "xfs", xfs_device, xfs], xfs, None)
        except CaseSkipped as refused:
            print("SKIPPED: no XFS for the images: %s" % refused)
            return SKIPPED
        if not reflinks(xfs):
            print("SKIPPED: XFS makes no reflink copies here")
            return SKIPPED
        rng = random.Random("%d/tree" % args.seed)
        first, repeat = os.path.join(work, b"src-first"), os.path.join(work, b"src-repeat")
        files = make_tree(first, rng)
        old = digests(first, files)
        shutil.copytree(first, repeat)
        change_some(repeat, files, rng)
        with EagerWriteback():
            for fs in (Ext4(), Exfat(), Fat()):
                stop_if_asked()
                if args.only and fs.name != args.only:
                    continue
                if fs.needs_fuse and not os.path.exists("/dev/fuse"):
                    skipped.append("%s: no /dev/fuse" % fs.name)
                    print("SKIPPED: %s" % skipped[-1])
                    continue
                try:
                    before = len(test.failures)
                    test.file_system(fs, xfs, first, repeat, files, old)
                    passed += len(test.failures) == before
                except CaseSkipped as refused:
                    skipped.append("%s: %s" % (fs.name, refused))
                    print("SKIPPED: %s" % skipped[-1], flush=True)
    except KeyboardInterrupt:
        print("interrupted (seed %d)" % args.seed)
        return 1
    finally:
        machine.close(work)
        shutil.rmtree(work, ignore_errors=True)
    test.summary()
    print("%d file systems passed, %d failures, %d skipped in %.0f s (seed %d)"
          % (passed, len(test.failures), len(skipped), time.monotonic() - started, args.seed))
    if test.failures:
        return 1
    return SKIPPED if passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
