#!/usr/bin/env python3
"""The real program on the file systems people back up to: exFAT (exfat-fuse on
a loop device), NTFS (ntfs-3g on an image) and sshfs (to a private sshd on
127.0.0.1). Each is set up and torn down here, inside a mount namespace of its
own, so that nothing of the machine changes; a file system the machine refuses
is skipped with the reason printed. sshfs is mounted twice: directly, and
through a relay that adds a millisecond each way, as across a network, where
small files are copied ahead in the staging place (a run killed among them is
checked there).

Each one serves as the destination and as the source of a small tree (names
that are not ASCII, a read-only file, dotfiles, an empty file, a file of a few
MiB, stamps from 1975 to 2050). Checked every time: the mirror is exact as far
as the file system holds it (content, stamps to its precision, modes where it
keeps them); the repeat writes nothing; after three files change, exactly those
three are written; no temporary is left; a run killed in the middle of the
large file is followed by one that converges. On exFAT, which takes "README"
and "readme" for one name, the second of two such source names fails with its
own line and the first one's file stays whole. Into each, a 4 GiB file holding
12 KiB arrives equal, its holes kept where the file system has them (NTFS, and
sshfs to a directory of this machine) and written out in full on exFAT, and a
file of /proc reached through a link arrives as it reads.

    python3 tests/real_filesystems.py --binary build-test/tervik
Exit status 0 when every case passed, 1 on a failure, 77 when every case was
skipped.
"""
import argparse
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import private_sshd  # noqa: E402

# A TCP relay that adds latency, shared with the benchmark.
RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "relay.py")

SKIPPED = 77
NAMESPACE_MARK = "TERVIK_REAL_FS_NAMESPACE"
TEMPORARY_PREFIX = b".tervik-"
# Where small files copied ahead are made on a share, below the destination root.
STAGING_PLACE = "/.tervik-staging.tmp/"


class CaseSkipped(Exception):
    pass


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run_tool(args, **kwargs):
    """Runs a setup command; a refusal skips the case with its reason."""
    try:
        done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=60, **kwargs)
    except FileNotFoundError:
        raise CaseSkipped("%s is not installed" % args[0])
    if done.returncode != 0:
        raise CaseSkipped("%s refused: %s" % (" ".join(map(str, args[:2])),
                                              done.stdout.decode(errors="replace").strip()[-300:]))
    return done.stdout.decode(errors="replace")


# ---- The tree ----

def stamp(year, month=6, day=15):
    """Seconds of a local date at noon."""
    return int(time.mktime((year, month, day, 12, 0, 0, 0, 0, -1)))


BIG_BYTES = 6 * 1024 * 1024
# A sparse file of this size holds a block of data at its start, its middle
# and its end.
SPARSE_BYTES = 4 * 1024**3
SPARSE_BLOCK = 4096


def content_of(rel, version=0):
    if rel.endswith(b"big.bin"):
        block = bytes(range(256)) * 4096
        return (block * (BIG_BYTES // len(block) + 1))[:BIG_BYTES - version]
    if rel.endswith(b"empty"):
        return b""
    return b"%s version %d\n" % (rel, version) * (1 + len(rel) % 7)


# Relative path: (mode, year of its stamp).
TREE = {
    b"top.txt": (0o644, 1975),
    b"empty": (0o644, 1999),
    b"readonly.txt": (0o444, 2005),
    b".dotfile": (0o600, 2010),
    b".config/settings": (0o644, 2050),
    b"\xc3\xa5lder/\xc3\xb1and\xc3\xba.txt": (0o644, 1985),            # ålder/ñandú.txt
    b"\xe6\x97\xa5\xe6\x9c\xac/\xe6\x96\x87\xe6\x9b\xb8.txt": (0o640, 2038),  # 日本/文書.txt
    b"caf\xc3\xa9 cr\xc3\xa8me.txt": (0o644, 2021),                     # café crème.txt
    b"deep/a/b/c/leaf.txt": (0o644, 2044),
    b"deep/a/b/big.bin": (0o644, 2020),
    b"executable.sh": (0o755, 2001),
}
for n in range(20):
    TREE[b"many/file%02d.dat" % n] = (0o644, 1980 + n * 3)
CHANGED = [b"executable.sh", b"many/file07.dat", b"\xc3\xa5lder/\xc3\xb1and\xc3\xba.txt"]


def write_tree(root, version=0, only=None):
    for rel, (mode, year) in TREE.items():
        if only is not None and rel not in only:
            continue
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            chmod_if_kept(path, 0o644)
        with open(path, "wb") as f:
            f.write(content_of(rel, version))
        chmod_if_kept(path, mode)
        when = stamp(year) + version * 86400
        os.utime(path, ns=(when * 10**9 + 123456789, when * 10**9 + 123456789))


def chmod_if_kept(path, mode):
    """Sets the mode where the file system keeps one (exFAT and NTFS refuse)."""
    try:
        os.chmod(path, mode)
    except OSError:
        pass


def snapshot(root):
    """Every entry below `root`: kind, mode, size, stamp, inode."""
    entries = {}
    for here, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(here, name)
            st = os.lstat(path)
            entries[os.path.relpath(path, root)] = st
    return entries


def digest(path):
    with open(path, "rb") as f:
        return f.read()


# ---- The file systems ----

class FileSystem:
    """A mounted file system: `mount` is where tervik reads or writes; `backing`,
    when not None, is the same tree seen without the file system in between."""
    name = ""
    stamp_step_ns = 1          # the precision of its last-write stamps
    earliest = None            # the first second it can hold, if any
    keeps_modes = True
    case_insensitive = False
    keeps_holes = True         # whether a sparse file takes only its data's space

    def __init__(self, work):
        self.work = work
        self.mount = os.path.join(work, b"mnt-" + self.name.encode())
        os.makedirs(self.mount)
        self.cleanups = []

    def close(self):
        for cleanup in reversed(self.cleanups):
            try:
                cleanup()
            except Exception as error:  # teardown goes on
                print("note: %s teardown: %s" % (self.name, error))

    def unmount_later(self):
        def unmount():
            for _ in range(50):
                if subprocess.run(["umount", self.mount], stderr=subprocess.DEVNULL).returncode == 0:
                    return
                time.sleep(0.1)
            subprocess.run(["umount", "-l", self.mount])
        self.cleanups.append(unmount)

    def image(self, megabytes):
        path = os.path.join(self.work, self.name.encode() + b".img")
        with open(path, "wb") as f:
            f.truncate(megabytes * 1024 * 1024)
        return path


class Exfat(FileSystem):
    name = "exfat"
    stamp_step_ns = 2 * 10**9
    earliest = stamp(1980, 1, 2)
    keeps_modes = False
    case_insensitive = True
    keeps_holes = False

    def setup(self):
        # Room for the sparse file written out in full, too.
        image = self.image(96 + SPARSE_BYTES // 2**20)
        run_tool(["mkfs.exfat", image])
        device = run_tool(["losetup", "--find", "--show", image]).strip()
        self.cleanups.append(lambda: subprocess.run(["losetup", "-d", device]))
        run_tool(["mount.exfat-fuse", device, self.mount])
        self.unmount_later()


class Ntfs(FileSystem):
    name = "ntfs"
    stamp_step_ns = 100
    keeps_modes = False

    def setup(self):
        image = self.image(96)
        run_tool(["mkntfs", "-F", "-Q", "-q", image])
        run_tool(["ntfs-3g", image, self.mount])
        self.unmount_later()


class Sshfs(FileSystem):
    """sshfs to a directory of this machine, through a private sshd."""
    name = "sshfs"
    stamp_step_ns = 10**9
    # Whether small files copied ahead must go through the staging place: only
    # where making a directory takes a network's round trip.
    stages = False

    def __init__(self, work, server):
        super().__init__(work)
        self.server = server
        self.backing = os.path.join(work, b"exported-" + self.name.encode())
        os.makedirs(self.backing)

    def setup(self):
        self.server.start()
        self.mount_through(self.server.port)

    def mount_through(self, port):
        run_tool(["sshfs", "-p", str(port),
                  "-o", "IdentityFile=%s,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,"
                        "BatchMode=yes,LogLevel=ERROR" % self.server.client_key.decode(),
                  "root@127.0.0.1:" + self.backing.decode(), self.mount])
        self.unmount_later()


class SshfsOverSlowLink(Sshfs):
    """sshfs through the benchmark's relay, which holds every chunk 1 ms each
    way, as a share across a network does: there small files are copied ahead
    in the staging place and moved into their directories."""
    name = "sshfs-slow"
    stages = True

    def setup(self):
        self.server.start()
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        relay = subprocess.Popen([sys.executable, RELAY, str(port), str(self.server.port), "1"],
                                 stdout=subprocess.PIPE)

        def stop_relay():
            relay.terminate()
            relay.wait()
        self.cleanups.append(stop_relay)
        if relay.stdout.readline().strip() != b"ready":
            raise CaseSkipped("the relay did not start")
        self.mount_through(port)


class SshServer:
    """sshd on 127.0.0.1 on a spare port, with its own host and client keys and
    configuration; its privilege separation directory lives on the namespace's
    own /run."""

    def __init__(self, work):
        self.dir = os.path.join(work, b"ssh")
        self.process = None
        self.port = None
        self.failure = None
        self.client_key = None

    def start(self):
        if self.failure:
            raise CaseSkipped(self.failure)
        if self.process:
            return
        try:
            self._start()
        except CaseSkipped as skipped:
            self.failure = str(skipped)
            raise

    def _start(self):
        sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        if not os.path.exists(sshd):
            raise CaseSkipped("sshd is not installed")
        try:
            config, client_key, self.port = private_sshd.prepare(self.dir)
        except (OSError, subprocess.CalledProcessError) as refused:
            raise CaseSkipped("the private sshd cannot be prepared: %s" % refused)
        self.client_key = os.fsencode(client_key)
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.process = subprocess.Popen([sshd, "-D", "-e", "-f", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(100):
            if self.process.poll() is not None:
                raise CaseSkipped("sshd ended: %s" % self.process.stderr.read().decode(errors="replace")[-300:])
            with socket.socket() as client:
                if client.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.05)
        raise CaseSkipped("sshd did not listen on 127.0.0.1:%d" % self.port)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# ---- Running the program ----

class Runner:
    def __init__(self, binary):
        self.binary = binary
        self.env = dict(os.environ)
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env["ASAN_OPTIONS"] = ":".join(
            x for x in [os.environ.get("ASAN_OPTIONS", ""), "exitcode=86"] if x)

    def run(self, src, dst):
        done = subprocess.run([self.binary, src, dst], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=self.env, timeout=120)
        return done

    def expect_ok(self, src, dst, where):
        done = self.run(src, dst)
        check(done.returncode == 0 and done.stdout == b"ok: " + src + b" " + dst + b"\n",
              "%s: expected a clean run, got exit %d, %r %r"
              % (where, done.returncode, done.stdout[-1000:], done.stderr[-2000:]))

    def run_killed_in_big_file(self, src, dst):
        """Starts a run and kills it with SIGKILL while it writes the large file:
        a file it holds open in the destination has part of its size. True when
        the kill landed there."""
        return self.run_killed_when(src, dst, lambda opened: any(
            0 < size < BIG_BYTES for _, size in opened))

    def run_killed_among_small_copies(self, src, dst, staged=False):
        """Starts a run and kills it with SIGKILL while it holds small files'
        temporaries open in the destination (several at once where they are
        copied ahead; with `staged`, in the staging place). True when the kill
        landed there."""
        return self.run_killed_when(src, dst, lambda opened: any(
            os.path.basename(path).startswith(os.fsdecode(TEMPORARY_PREFIX)) and size < BIG_BYTES
            and (not staged or STAGING_PLACE in path) for path, size in opened))

    def run_killed_when(self, src, dst, now):
        """Starts a run and kills it with SIGKILL once `now` is true of the
        files below `dst` it holds open (paths and sizes). True when it was."""
        process = subprocess.Popen([self.binary, src, dst], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=self.env)
        fds = "/proc/%d/fd" % process.pid
        dst_text = os.fsdecode(os.path.realpath(dst))
        landed = False
        deadline = time.monotonic() + 60
        while process.poll() is None and time.monotonic() < deadline:
            if now(open_below(fds, dst_text)):
                process.send_signal(signal.SIGKILL)
                landed = True
                break
        process.wait()
        return landed


def open_below(fds, directory):
    """The paths and sizes of the files below `directory` that the process holds open."""
    opened = []
    try:
        for fd in os.listdir(fds):
            path = os.path.join(fds, fd)
            try:
                target = os.readlink(path)
                if target.startswith(directory):
                    opened.append((target, os.stat(path).st_size))
            except OSError:
                pass
    except OSError:
        pass
    return opened


# ---- The checks ----

def expect_mirror(fs, src, dst, where, source_side):
    """`dst` mirrors `src` as far as the file system `fs` holds it; with
    `source_side`, `fs` holds the source and `dst` is local."""
    source, copy = snapshot(src), snapshot(dst)
    temporaries = [rel for rel in copy if os.path.basename(rel).startswith(TEMPORARY_PREFIX)]
    check(not temporaries, "%s: temporaries left: %r" % (where, temporaries))
    check(sorted(source) == sorted(copy),
          "%s: entries differ: missing %r, extra %r"
          % (where, sorted(set(source) - set(copy))[:5], sorted(set(copy) - set(source))[:5]))
    for rel, s in source.items():
        c = copy[rel]
        check(stat.S_IFMT(s.st_mode) == stat.S_IFMT(c.st_mode), "%s: %r changed kind" % (where, rel))
        if stat.S_ISDIR(s.st_mode):
            continue
        check(digest(os.path.join(src, rel)) == digest(os.path.join(dst, rel)),
              "%s: %r differs in content" % (where, rel))
        if source_side or fs.keeps_modes:
            check(stat.S_IMODE(s.st_mode) == stat.S_IMODE(c.st_mode),
                  "%s: %r mode %o, source %o" % (where, rel, c.st_mode & 0o7777, s.st_mode & 0o7777))
        if source_side:
            check(s.st_mtime_ns == c.st_mtime_ns, "%s: %r stamp %d, source %d"
                  % (where, rel, c.st_mtime_ns, s.st_mtime_ns))
        elif fs.earliest is None or s.st_mtime >= fs.earliest:
            step = fs.stamp_step_ns
            check(abs(c.st_mtime_ns - s.st_mtime_ns) < step,
                  "%s: %r stamp %d, source %d (the file system holds steps of %d ns)"
                  % (where, rel, c.st_mtime_ns, s.st_mtime_ns, step))


def written_between(before, after):
    """The files whose inode, size or stamp moved."""
    return sorted(rel for rel in after if not stat.S_ISDIR(after[rel].st_mode) and (
        rel not in before or (before[rel].st_ino, before[rel].st_size, before[rel].st_mtime_ns)
        != (after[rel].st_ino, after[rel].st_size, after[rel].st_mtime_ns)))


def mirror_case(fs, runner, local, source_side):
    """The tree mirrored into `fs` (or out of it, with `source_side`) and every
    check of the module's description."""
    where = "%s as %s" % (fs.name, "source" if source_side else "destination")
    base = os.path.join(fs.mount, b"source" if source_side else b"")
    src = base if source_side else os.path.join(local, b"src-" + fs.name.encode())
    dst = os.path.join(local, b"dst-" + fs.name.encode()) if source_side else os.path.join(
        fs.mount, b"mirror")
    seen_dst = dst if source_side or getattr(fs, "backing", None) is None else os.path.join(
        fs.backing, b"mirror")
    write_tree(src)

    # Killed in the middle of the large file into an empty destination, then completed.
    landed = runner.run_killed_in_big_file(src, dst)
    if not landed:
        print("note: %s: the run ended before the kill" % where)
    runner.expect_ok(src, dst, where + ", after a kill -9")
    expect_mirror(fs, src, dst, where + ", after a kill -9", source_side)
    if not source_side:
        # Killed again into a new directory while small files are being copied
        # (many at once where requests wait): their temporaries are taken over.
        again = os.path.join(fs.mount, b"mirror-again")
        stages = getattr(fs, "stages", False)
        small_landed = runner.run_killed_among_small_copies(src, again, staged=stages)
        runner.expect_ok(src, again, where + ", after a kill -9 among small files")
        expect_mirror(fs, src, again, where + ", after a kill -9 among small files", source_side)
        check(small_landed or not stages, "%s: no small file was copied in the staging place" % where)
        if not small_landed:
            print("note: %s: the run ended before the kill among small files" % where)

    before = snapshot(seen_dst)
    runner.expect_ok(src, dst, where + ", repeated")
    written = written_between(before, snapshot(seen_dst))
    check(not written, "%s: the repeat wrote %r" % (where, written))

    write_tree(src, version=1, only=CHANGED)
    before = snapshot(seen_dst)
    runner.expect_ok(src, dst, where + ", three changed")
    written = written_between(before, snapshot(seen_dst))
    check(written == sorted(CHANGED),
          "%s: after three changes, wrote %r" % (where, written))
    expect_mirror(fs, src, dst, where + ", three changed", source_side)
    print("ok: %s%s" % (where, "" if landed else " (kill landed after the copy)"))


def names_case(fs, runner, local):
    """Two source names the destination takes for one: the second fails alone."""
    src = os.path.join(local, b"src-names")
    dst = os.path.join(fs.mount, b"names")
    os.makedirs(os.path.join(src, b"Docs"))
    os.makedirs(os.path.join(src, b"docs"))
    contents = {b"README": b"upper\n", b"readme": b"lower, longer\n",
                b"Docs/inner": b"upper docs\n", b"docs/inner": b"lower docs, longer\n"}
    for rel, data in contents.items():
        with open(os.path.join(src, rel), "wb") as f:
            f.write(data)
    for attempt in ("first run", "repeat"):
        done = runner.run(src, dst)
        # One line for each failure as it happens; the last line is the whole list.
        lines = [l for l in done.stdout.split(b"\n")[:-2] if l.startswith(b"fel: ")]
        where = "%s: README and readme, %s" % (fs.name, attempt)
        check(done.returncode == 1, "%s: exit %d, %r" % (where, done.returncode, done.stdout))
        failed = sorted(l.split(b" ")[1][len(dst) + 1:] for l in lines)
        # Which spelling comes first is the source listing's order.
        first_file = b"README" if b"readme" in failed else b"readme"
        first_dir = b"Docs" if b"docs" in failed else b"docs"
        second_dir = b"docs" if first_dir == b"Docs" else b"Docs"
        expected = sorted([b"readme" if first_file == b"README" else b"README", second_dir,
                           second_dir + b"/inner"])
        check(failed == expected, "%s: failed %r, expected %r: %r" % (where, failed, expected, lines))
        check(all(l.endswith(b" Name taken at the destination by another entry of this run")
                  for l in lines), "%s: the reason is not given: %r" % (where, lines))
        check(digest(os.path.join(dst, b"readme")) == contents[first_file],
              "%s: the first file did not stay" % where)
        check(digest(os.path.join(dst, b"docs/inner")) == contents[first_dir + b"/inner"],
              "%s: the first directory's file did not stay" % where)
        check(len(os.listdir(dst)) == 2, "%s: %r" % (where, os.listdir(dst)))
    print("ok: %s: README and readme" % fs.name)


def full_server_case(fs, runner, local):
    """A share whose server runs out of space: sshfs takes every write at once
    and reports one that failed only when the file is closed. Each file that
    does not fit fails with its own line and nothing goes in place under its
    name; what the server held stays. The files of a directory the run makes
    there are copied ahead by several threads, which must hear of the failure
    as the walk's own copy does."""
    src = os.path.join(local, b"src-full")
    ahead = [b"more/m%d.bin" % i for i in range(6)]
    os.makedirs(os.path.join(src, b"more"))
    # Less than sshfs sends in one write, so that nothing but the close can
    # report the failure.
    for name in [b"big.bin"] + ahead:
        with open(os.path.join(src, name), "wb") as f:
            f.write(bytes(range(256)) * 240)  # 60 KiB
    # The server's folder behind the destination holds 1 MiB, of which a file
    # already there leaves 32 KiB.
    served = os.path.join(fs.backing, b"full")
    os.makedirs(served)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tervik-full", served]).returncode:
        raise CaseSkipped("cannot mount a small tmpfs behind the share")
    try:
        with open(os.path.join(served, b"already-there"), "wb") as f:
            f.write(b"\0" * (1024 - 32) * 1024)
        dst = os.path.join(fs.mount, b"full")
        done = runner.run(src, dst)
        where = "%s: server out of space" % fs.name
        check(done.returncode == 1, "%s: exit %d, %r" % (where, done.returncode, done.stdout))
        failures = [l for l in done.stdout.split(b"\n")[:-2] if l.startswith(b"fel: ")]
        reported = sorted(l[len(b"fel: " + dst + b"/"):].split(b" ")[0] for l in failures)
        check(reported == sorted([b"big.bin"] + ahead),
              "%s: the files that did not fit are not each reported: %r"
              % (where, done.stdout[-1000:]))
        left = sorted(os.listdir(served))
        check(left == [b"already-there", b"more"] and not os.listdir(os.path.join(served, b"more")),
              "%s: the server holds %r" % (where, left))
    finally:
        subprocess.run(["umount", served])
    print("ok: %s: a write that failed on the server is reported" % fs.name)


def data_regions(path):
    """The data regions of `path` as its file system maps them, with their bytes."""
    regions = []
    with open(path, "rb") as f:
        at = 0
        while True:
            try:
                data = os.lseek(f.fileno(), at, os.SEEK_DATA)
            except OSError:
                return regions
            at = os.lseek(f.fileno(), data, os.SEEK_HOLE)
            f.seek(data)
            regions.append((data, at, f.read(at - data)))


def sparse_case(fs, runner, local):
    """A 4 GiB file holding 12 KiB arrives equal: where the file system keeps
    holes it takes no more space than the source, elsewhere it is written out
    in full. A file of /proc that a link reaches arrives as it reads, not as the
    0 bytes its size states."""
    where = "%s: a sparse file and a file of /proc" % fs.name
    src = os.path.join(local, b"src-sparse")
    os.makedirs(src)
    sparse = os.path.join(src, b"sparse.img")
    with open(sparse, "wb") as f:
        f.truncate(SPARSE_BYTES)
        for n, at in enumerate((0, SPARSE_BYTES // 2, SPARSE_BYTES - SPARSE_BLOCK)):
            f.seek(at)
            f.write(bytes([n + 1]) * SPARSE_BLOCK)
    source = os.stat(sparse)
    if source.st_blocks * 512 >= SPARSE_BYTES:
        raise CaseSkipped("the local file system keeps no holes")
    os.symlink(b"/proc/version", os.path.join(src, b"version"))
    dst = os.path.join(fs.mount, b"sparse")
    started = time.monotonic()
    runner.expect_ok(src, dst, where)
    took = time.monotonic() - started
    check(digest(os.path.join(dst, b"version")) == digest(b"/proc/version"),
          "%s: /proc/version arrived as %r" % (where, digest(os.path.join(dst, b"version"))[:200]))
    backing = getattr(fs, "backing", None)
    copy = os.path.join(backing, b"sparse/sparse.img") if backing else os.path.join(dst, b"sparse.img")
    arrived = os.stat(copy)
    check(arrived.st_size == SPARSE_BYTES, "%s: size %d" % (where, arrived.st_size))
    if fs.keeps_holes:
        check(arrived.st_blocks <= source.st_blocks, "%s: %d blocks, the source %d"
              % (where, arrived.st_blocks, source.st_blocks))
    else:
        check(arrived.st_blocks * 512 >= SPARSE_BYTES,
              "%s: %d blocks where no hole is kept" % (where, arrived.st_blocks))
    # A file system seen through FUSE shows no map: all of it is read there.
    if backing:
        check(data_regions(copy) == data_regions(sparse), "%s: the data differs" % where)
    else:
        check(subprocess.run(["cmp", "--quiet", sparse, copy]).returncode == 0,
              "%s: the content differs" % where)
    print("ok: %s (%d blocks of 512 bytes, copied in %.1f s, checked in %.1f s)"
          % (where, arrived.st_blocks, took, time.monotonic() - started - took))


# ---- The whole test ----

def enter_namespace():
    """Runs this script again in a mount namespace of its own, with /run a tmpfs."""
    if os.environ.get(NAMESPACE_MARK):
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tervik-run", "/run"]).returncode:
            print("SKIPPED: cannot mount a tmpfs on /run in the namespace")
            sys.exit(SKIPPED)
        return
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    try:
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable]
                              + sys.argv, env=env)
    except FileNotFoundError:
        print("SKIPPED: unshare is not installed")
        sys.exit(SKIPPED)
    sys.exit(done.returncode)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--only", help="exfat, ntfs, sshfs or sshfs-slow")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("SKIPPED: mounting file systems needs root")
        return SKIPPED
    if not os.path.exists("/dev/fuse"):
        print("SKIPPED: no /dev/fuse")
        return SKIPPED
    enter_namespace()
    started = time.monotonic()
    binary = os.path.abspath(args.binary)
    work = tempfile.mkdtemp(prefix="tervik-realfs-").encode()
    os.chmod(work, 0o755)
    runner = Runner(binary)
    server = SshServer(work)
    passed, skipped, failed = 0, 0, 0
    try:
        # sshd starts before any FUSE mount exists.
        try:
            server.start()
        except CaseSkipped:
            pass
        for kind in (Exfat, Ntfs, Sshfs, SshfsOverSlowLink):
            if args.only and kind.name != args.only:
                continue
            fs = kind(work, server) if issubclass(kind, Sshfs) else kind(work)
            local = os.path.join(work, b"local-" + kind.name.encode())
            os.makedirs(local)
            try:
                fs.setup()
                cases = [lambda: mirror_case(fs, runner, local, False)]
                # Over the slow link only what changes there: the destination.
                if kind is not SshfsOverSlowLink:
                    cases.append(lambda: mirror_case(fs, runner, local, True))
                if fs.case_insensitive:
                    cases.append(lambda: names_case(fs, runner, local))
                if isinstance(fs, Sshfs):
                    cases.append(lambda: full_server_case(fs, runner, local))
                if kind is not SshfsOverSlowLink:
                    cases.append(lambda: sparse_case(fs, runner, local))
                for case in cases:
                    try:
                        case()
                        passed += 1
                    except Failure as failure:
                        print("FAILED: %s" % failure)
                        failed += 1
            except CaseSkipped as skip:
                print("SKIPPED: %s: %s" % (kind.name, skip))
                skipped += 1
            finally:
                fs.close()
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed, %d file systems skipped in %.1f s"
          % (passed, failed, skipped, time.monotonic() - started))
    if failed:
        return 1
    return SKIPPED if passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
