#!/usr/bin/env python3
"""Times tervik beside cp and rsync on deterministic trees (driven by bench/run).

Every contender runs in turn (A B C A B C ...) with a warm page cache; every
run is followed, untimed, by a check that its destination mirrors the source,
so a wrong copier cannot win. Settings come from the environment (see
bench/README.md); --quick shrinks the trees and the number of runs.
"""
import argparse
import json
import os
import platform
import random
import shutil
import signal
import stat
import statistics
import subprocess
import sys
import threading
import time
from typing import NamedTuple

import gen_tree
import mounts
import verify

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

FULL = dict(SEED=1, RUNS=5, WINDOW_RUNS=11,
            SMALL_FILES=20000, SMALL_DIRS=1000, SMALL_MAX_KIB=16, SMALL_DEPTH=6,
            LARGE_FILES=4, LARGE_MIB=256,
            MIXED_FILES=6000, MIXED_DIRS=150, MIXED_DEPTH=6,
            HUGE_FILES=200000, HUGE_DIRS=2000, HUGE_DEPTH=3,
            USRSHARE_FILES=26000, USRSHARE_DIRS=2200, USRSHARE_DEPTH=8,
            CHANGE_PERCENT=1, RUN_TIMEOUT=900,
            SHARE_FILES=2000, SHARE_DIRS=100, SHARE_MAX_KIB=16, SHARE_DEPTH=4,
            REMOUNT_FILES=600, REMOUNT_DIRS=41,
            MOUNT_RUNS=3, RELAY_MS=1, EXFAT_MIB=2048, EXT4_IMAGE=0, EXT4_MIB=2048, COLD=0)
QUICK = dict(FULL, RUNS=3, WINDOW_RUNS=3,
             SMALL_FILES=2000, SMALL_DIRS=100,
             LARGE_MIB=16,
             MIXED_FILES=600, MIXED_DIRS=30,
             HUGE_FILES=20000, HUGE_DIRS=200,
             USRSHARE_FILES=2600, USRSHARE_DIRS=220,
             SHARE_FILES=300, SHARE_DIRS=20)
# The trees of a quick run that a full run times as well (workload `quick`):
# below a tenth of the size, the fixed cost of a run weighs on its own.
QUICK_SIZED = ("SMALL_FILES", "SMALL_DIRS", "HUGE_FILES", "HUGE_DIRS")

# Which scenarios each workload runs. A first copy counts once its data is on
# the device, so the local trees' and exFAT's are durable cases (DURABLE); the
# untimed warm-up of a mirror is a first copy too, listed separately. The
# huge tree exists for the repeated run and for memory. The large tree's 1% is
# one of its files. On sshfs the first copy stays here: a share takes no sync.
SCENARIOS = {"small": ["repeat", "change"],
             "large": ["repeat", "change"],
             "mixed": ["repeat", "change"],
             "huge": ["repeat"],
             "usrshare": ["repeat"],
             "sshfs": ["fresh", "repeat", "change", "repeat-remounted"],
             "exfat": ["repeat", "change"],
             "quick": [],  # its own cases: Runner.run_quick
             "durable": []}  # its own cases: DURABLE below
# Workloads whose copies go to a mounted destination (mounts.py); they are slow
# (each request on sshfs waits for the relay), so they run only when named.
MOUNTED = ("sshfs", "exfat")
DEFAULT_WORKLOADS = "small large mixed huge usrshare quick durable"
ALL_WORKLOADS = DEFAULT_WORKLOADS + " sshfs exfat"

# The durable cases: copies that count only once their data is on the device.
# The peers' timed command ends with `sync`, tervik is timed as it is (it is
# to flush the destination itself). (tree, scenario) in the order they run;
# the local trees go to an ext4 file system, the exFAT share tree to
# exfat-fuse.
DURABLE = [("small", "fresh-sync"), ("mixed", "fresh-sync"), ("usrshare", "fresh-sync"),
           ("small", "change-sync"), ("exfat", "fresh-sync")]


class Target(NamedTuple):
    """tervik / peer, the median of the ratios paired round by round, must stay
    at or below the limit of the column the run's CPUs choose. `size`: judged
    only on trees of that size ("full" or "quick"; None: the run's own).
    `cache`: judged only in runs with that cache ("warm" or "cold"; None: both)."""
    workload: str
    scenario: str
    peer: str
    all_cores: float
    two_cores: float
    size: str = None
    cache: str = None


TARGETS = [
    Target("huge", "repeat", "cp", 0.3, 0.6, size="full", cache="warm"),
    Target("huge", "repeat", "cp", 0.35, 0.7, size="full", cache="cold"),
    Target("usrshare", "repeat", "cp", 0.35, 0.7, cache="warm"),
    Target("usrshare", "fresh-sync", "cp", 0.5, 0.8),
    Target("small", "fresh-sync", "cp", 0.5, 0.8, size="full"),
    Target("mixed", "fresh-sync", "cp", 0.7, 0.95),
    Target("mixed", "repeat", "cp", 0.6, 0.95),
    Target("large", "change", "cp", 1.0, 1.0),
    Target("huge", "repeat", "cp", 0.5, 0.8, size="quick"),
    Target("small", "repeat", "cp", 0.9, 1.0, size="quick"),
    Target("small", "fresh-sync", "cp", 0.9, 1.0, size="quick"),
    Target("sshfs", "fresh", "cp", 0.5, 0.5),
    Target("sshfs", "repeat", "rsync", 0.25, 0.25),
    Target("sshfs", "change", "rsync", 0.3, 0.3),
    Target("sshfs", "repeat-remounted", "rsync", 0.25, 0.25),
    Target("exfat", "repeat", "rsync", 0.5, 0.5),
    Target("exfat", "fresh-sync", "cp", 1.0, 1.0),
    Target("exfat", "fresh-sync", "rsync", 0.6, 0.6),
    # Earlier ones, set on warm caches, that none of the above replaces.
    Target("small", "change", "rsync", 0.7, 0.7, cache="warm"),
    Target("small", "change-sync", "rsync", 0.7, 0.7, cache="warm"),
    Target("huge", "repeat", "rsync", 0.7, 0.7, cache="warm"),
]
WINDOW_LIMIT = 1.15
# Peak resident memory of tervik on the huge tree, by column, and how much
# more than on the small tree it may take.
RSS_LIMIT_KIB = {"all": 12 * 1024, "two": 8 * 1024}
RSS_GROWTH_KIB = 1024
DROP_CACHES = "/proc/sys/vm/drop_caches"


def settings(quick):
    base = QUICK if quick else FULL
    s = {k: int(os.environ.get(k, v)) for k, v in base.items()}
    workloads = os.environ.get("WORKLOADS", DEFAULT_WORKLOADS)
    s["WORKLOADS"] = (ALL_WORKLOADS if workloads.strip() == "all" else workloads).split()
    s["SIZE"] = "quick" if quick else "full"
    s["BENCH_DIR"] = os.path.abspath(os.environ.get("BENCH_DIR", HERE))
    s["TERVIK_BIN"] = os.path.abspath(os.environ.get("TERVIK_BIN", os.path.join(REPO, "build-release", "tervik")))
    s["WINDOW"] = os.environ.get("WINDOW", "auto")
    return s


def log(msg):
    print(msg, flush=True)


# ---------------------------------------------------------------- trees

def quick_sized(s):
    """The settings of a full run with the trees of a quick one."""
    return dict(s, SIZE="quick", **{k: QUICK[k] for k in QUICK_SIZED})


def tree_args(kind, s, remount=False):
    a = argparse.Namespace(kind=kind, seed=s["SEED"], files=0, dirs=0, max_kib=0, depth=0, mib=0)
    if kind == "small":
        a.files, a.dirs, a.max_kib, a.depth = s["SMALL_FILES"], s["SMALL_DIRS"], s["SMALL_MAX_KIB"], s["SMALL_DEPTH"]
    elif kind == "large":
        a.files, a.mib = s["LARGE_FILES"], s["LARGE_MIB"]
    elif kind == "mixed":
        a.files, a.dirs, a.depth = s["MIXED_FILES"], s["MIXED_DIRS"], s["MIXED_DEPTH"]
    elif kind == "huge":
        a.files, a.dirs, a.depth = s["HUGE_FILES"], s["HUGE_DIRS"], s["HUGE_DEPTH"]
    elif kind == "usrshare":
        a.files, a.dirs, a.depth = s["USRSHARE_FILES"], s["USRSHARE_DIRS"], s["USRSHARE_DEPTH"]
    elif remount:
        # A share tree of small directories (about 15 entries each), where a
        # client that remembers nothing must ask for each one.
        a.kind = "small"
        a.files, a.dirs, a.max_kib, a.depth = s["REMOUNT_FILES"], s["REMOUNT_DIRS"], s["SHARE_MAX_KIB"], s["SHARE_DEPTH"]
    elif kind in MOUNTED:
        # A small tree of its own size, shared by every mounted destination.
        a.kind = "small"
        a.files, a.dirs, a.max_kib, a.depth = s["SHARE_FILES"], s["SHARE_DIRS"], s["SHARE_MAX_KIB"], s["SHARE_DEPTH"]
    sig = "-".join(str(x) for x in (a.seed, a.files, a.dirs, a.max_kib, a.depth, a.mib))
    a.dir = os.path.join(s["BENCH_DIR"], "trees", f"{a.kind}-{sig}")
    return a


def remove_tree(path):
    if os.path.lexists(path):
        subprocess.run(["chmod", "-R", "u+rwx", path], check=False, stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", path], check=True)


class Tree:
    """A source tree, its work directory, where its copies go, and the
    deterministic 1% change set. `mount` (or None) is the mounted destination
    that holds the copies, and tells how closely they can match."""

    def __init__(self, kind, s, mount=None, runs=None, remount=False):
        self.kind = kind
        self.size = s["SIZE"]
        self.args = tree_args(kind, s, remount)
        self.src = self.args.dir
        self.name = os.path.basename(self.src)
        self.work = os.path.join(s["BENCH_DIR"], "work", self.name)
        self.copies = os.path.join(mount.point, self.name) if mount else self.work
        self.stamp_ns = mount.stamp_ns if mount else 1
        self.modes = mount.modes if mount else True
        self.runs = runs or (s["MOUNT_RUNS"] if mount else s["RUNS"])
        self.fresh_warmup = mount is None or mount.warm_up_fresh
        self.backing = mount.backing if mount else (lambda path: path)
        self.dest = mount.describe() if mount else "the work directory"
        self.seed = s["SEED"]
        self.percent = s["CHANGE_PERCENT"]
        self.version_file = self.src + ".version"
        self._change_set = None

    def ensure(self):
        t0 = time.monotonic()
        if gen_tree.ensure_tree(self.args):
            # Copies made from an older tree of the same name would hold strays.
            remove_tree(self.work)
            with open(self.version_file, "w") as f:
                f.write("0")
            subprocess.run(["sync"], check=False)
            log(f"  generated {self.name} in {time.monotonic() - t0:.1f} s")
        os.makedirs(self.work, exist_ok=True)
        os.makedirs(self.copies, exist_ok=True)

    def change_set(self):
        """Writable files only: a read-only destination file is, by design,
        never replaced by tervik, so changing one would test an error path."""
        if self._change_set is None:
            files = []
            self._file_count = 0
            for dirpath, dirnames, filenames in os.walk(self.src):
                dirnames.sort()
                for n in sorted(filenames):
                    p = os.path.join(dirpath, n)
                    self._file_count += stat.S_ISREG(os.lstat(p).st_mode)
                    if os.stat(p).st_mode & 0o200:
                        files.append(os.path.relpath(p, self.src))
            count = max(1, round(len(files) * self.percent / 100))
            self._change_set = sorted(random.Random(f"{self.seed}-change").sample(files, count))
        return self._change_set

    def file_count(self):
        self.change_set()
        return self._file_count

    def apply_change(self):
        """Rewrites every file of the change set with new bytes of the same
        length and a later stamp than any before it."""
        try:
            with open(self.version_file) as f:
                version = int(f.read().strip() or 0) + 1
        except FileNotFoundError:
            version = 1
        stamp = gen_tree.BASE_NS + 2 * gen_tree.YEAR_NS + version * 60 * 10**9 + (version * 123456789) % 10**9
        for rel in self.change_set():
            p = os.path.join(self.src, rel)
            left = os.path.getsize(p)
            rng = random.Random(f"{self.seed}-{rel}-{version}")
            # In pieces: the large tree's files are past what one call makes.
            with open(p, "r+b") as f:
                while left:
                    piece = min(left, 16 << 20)
                    f.write(rng.randbytes(piece))
                    left -= piece
            os.utime(p, ns=(stamp, stamp))
        with open(self.version_file, "w") as f:
            f.write(str(version))


# ---------------------------------------------------------------- contenders

def terminal_env():
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


class Contender:
    """A program to time. `follows_links`: it copies what a source link leads
    to (tervik), where the others copy the link itself; the check after each
    run expects the copy in that form."""

    def __init__(self, key, label, make_argv, env=None, follows_links=False):
        self.key, self.label, self.make_argv, self.env = key, label, make_argv, env or terminal_env()
        self.follows_links = follows_links


def contenders_for(scenario, s):
    tervik = Contender("tervik", "tervik", lambda src, dst: [s["TERVIK_BIN"], src, dst], follows_links=True)
    rsync = Contender("rsync", "rsync -a", lambda src, dst: ["rsync", "-a", src + "/", dst + "/"])
    if scenario == "fresh":
        cp = Contender("cp", "cp -a", lambda src, dst: ["cp", "-a", src + "/.", dst + "/"])
    else:
        cp = Contender("cp", "cp -au", lambda src, dst: ["cp", "-au", src + "/.", dst + "/"])
    return [tervik, cp, rsync]


def durable_contenders(scenario, s):
    """tervik as it is, against the peers followed by `sync` in one timed
    command: a copy counts once its data has reached the device, and tervik
    is to flush the destination itself before it ends."""
    tervik = Contender("tervik", "tervik", lambda src, dst: [s["TERVIK_BIN"], src, dst], follows_links=True)
    rsync = Contender("rsync", "rsync -a && sync",
                      lambda src, dst: ["sh", "-c", 'rsync -a "$1/" "$2/" && sync', "sh", src, dst])
    if scenario == "change-sync":
        return [tervik, rsync]
    cp = Contender("cp", "cp -a && sync",
                   lambda src, dst: ["sh", "-c", 'cp -a "$1/." "$2/" && sync', "sh", src, dst])
    return [tervik, cp, rsync]


def measure(argv, env, out_path, rss_path, timeout):
    """Runs argv under /usr/bin/time, stdout and stderr to out_path; returns
    (wall seconds, CPU seconds of user and system, peak RSS KiB, exit status)."""
    cmd = ["/usr/bin/time", "-f", "%M", "-o", rss_path, "--"] + argv
    with open(out_path, "wb") as out:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        # A blocking wait, not Popen.wait(timeout), whose polling would round every time up.
        killer = threading.Timer(timeout, p.kill)
        killer.start()
        try:
            _, raw_status, usage = os.wait4(p.pid, 0)
        except BaseException:
            # Interrupted (SIGTERM, Ctrl-C): the contender goes too, and the
            # timer must not keep the driver alive.
            p.kill()
            raise
        finally:
            killer.cancel()
        wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(raw_status)
    # The CPU time of the launcher's reaped child is part of the launcher's; the
    # peak is taken from the launcher's report, since the launcher's own peak
    # counts the driver's memory.
    cpu = usage.ru_utime + usage.ru_stime
    if wall >= timeout:
        return wall, cpu, 0, "timeout"
    try:
        with open(rss_path) as f:
            rss = int(f.read().split()[-1])
    except (OSError, ValueError, IndexError):
        rss = 0
    return wall, cpu, rss, p.returncode


def settle(cold):
    """Writes back whatever is dirty before a timed run, so that no run is
    throttled by the write-back of an earlier one (or of other work); with
    `cold`, also drops the page cache and the kernel's caches of names and
    attributes, so that the run reads the source and the mirror from the device."""
    subprocess.run(["sync"], check=False)
    if cold:
        with open(DROP_CACHES, "w") as f:
            f.write("3\n")


def why_caches_stay():
    """None when the caches can be dropped, else the reason they cannot."""
    try:
        settle(cold=True)
    except OSError as e:
        return f"cannot write {DROP_CACHES}: {e.strerror or e}"
    return None


def seed_mirror(tree, dst):
    """Fills an empty mirror on a share from the server's side, at local speed:
    a first copy through the relay would cost minutes and is no part of a
    repeat. The warm-up that follows, through the share, finishes it."""
    backing = tree.backing(dst)
    if backing != dst and os.path.isdir(backing) and not os.listdir(backing):
        subprocess.run(["cp", "-a", tree.src + "/.", backing + "/"], check=True)


class Runner:
    def __init__(self, s):
        self.s = s
        self.results = []  # dicts: workload, scenario, contender, label, times, rss, statuses, wrong
        self.warmups = []  # dicts: workload, scenario, contender, wall, rss, status
        self.mounts = []  # dicts: kind, what, stamp_ns, modes
        self.durable_skipped = []  # why a durable case did not run
        self.load_start = os.getloadavg()[0]

    def run_once(self, tree, c, dst):
        out = os.path.join(tree.work, f"out-{c.key}.txt")
        wall, cpu, rss, status = measure(c.make_argv(tree.src, dst), c.env, out,
                                         os.path.join(tree.work, "rss.txt"), self.s["RUN_TIMEOUT"])
        problems, nfiles, _ = verify.compare(tree.src, tree.backing(dst), limit=5, stamp_ns=tree.stamp_ns,
                                             modes=tree.modes, follow_links=c.follows_links)
        return wall, cpu, rss, status, problems, out

    def record(self, tree, scenario, c):
        # rounds: each round's wall time, None where the copy was wrong, so
        # that ratios can be paired round by round.
        r = dict(workload=tree.kind, size=tree.size, scenario=scenario, contender=c.key, label=c.label,
                 dest=tree.dest, times=[], cpu=[], rss=[], statuses=[], wrong=[], rounds=[])
        if scenario in ("change", "change-sync"):
            r["changed"], r["files"] = len(tree.change_set()), tree.file_count()
        self.results.append(r)
        return r

    def note(self, r, wall, cpu, rss, status, problems, out):
        r["rss"].append(rss)
        r["statuses"].append(status)
        r["rounds"].append(None if problems else wall)
        if problems:
            r["wrong"].append(problems)
            log(f"    {r['label']}: WRONG MIRROR after {wall:.3f} s: " + "; ".join(problems[:3]))
            self.show_output(out)
        else:
            r["times"].append(wall)
            r["cpu"].append(cpu)
            log(f"    {r['label']:9s} {wall:8.3f} s  cpu {cpu:7.3f} s  {rss / 1024:6.1f} MiB  exit {status}")
        if status not in (0, "0"):
            self.show_output(out)

    @staticmethod
    def show_output(out):
        with open(out, "rb") as f:
            lines = f.read().decode(errors="replace").splitlines()
        bad = [l for l in lines if not l.startswith("ok: ")]
        if bad:
            log(f"      output ({len(bad)} lines besides 'ok:'), first: " + " | ".join(bad[:3]))

    def warmup(self, tree, scenario, c, dst, fresh):
        wall, cpu, rss, status, problems, out = self.run_once(tree, c, dst)
        self.warmups.append(dict(workload=tree.kind, size=tree.size, scenario=scenario, contender=c.key, label=c.label,
                                 wall=wall, cpu=cpu, rss=rss, status=status, wrong=bool(problems)))
        log(f"    warm-up {c.label:9s} {wall:8.3f} s  {rss / 1024:7.1f} MiB  exit {status}"
            + (f"  WRONG: {'; '.join(problems[:3])}" if problems else ""))
        if problems and not fresh:
            # A mirror left by an older build may hold what this one never mends.
            remove_tree(dst)
            os.makedirs(dst)
            wall, cpu, rss, status, problems, out = self.run_once(tree, c, dst)
            log(f"    warm-up again {c.label} into an empty mirror: {wall:.3f} s"
                + (f"  WRONG: {'; '.join(problems[:3])}" if problems else ""))
        if fresh:
            remove_tree(dst)
        return not problems

    def fresh(self, tree, contenders, scenario="fresh", runs=None):
        records = [self.record(tree, scenario, c) for c in contenders]
        # On sshfs the warm-up would cost as much as a timed run; the source is
        # warm from its check after the local runs or its generation.
        for c in contenders if tree.fresh_warmup else []:
            dst = os.path.join(tree.copies, f"fresh-{c.key}-warm")
            remove_tree(dst)
            os.makedirs(dst)
            self.warmup(tree, scenario, c, dst, fresh=True)
        for i in range(runs or tree.runs):
            for c, r in zip(contenders, records):
                dst = os.path.join(tree.copies, f"fresh-{c.key}-{i}")
                remove_tree(dst)
                os.makedirs(dst)
                settle(self.s["COLD"])
                self.note(r, *self.run_once(tree, c, dst))
                remove_tree(tree.backing(dst))

    def repeat(self, tree, contenders, scenario, before_each=None):
        """`before_each`: called before every timed run, after the sync,
        outside the timing (the remount of a share)."""
        records = [self.record(tree, scenario, c) for c in contenders]
        mirrors = {}
        for c in contenders:
            dst = os.path.join(tree.copies, f"mirror-{c.key}")
            os.makedirs(dst, exist_ok=True)
            seed_mirror(tree, dst)
            self.warmup(tree, scenario, c, dst, fresh=False)
            mirrors[c.key] = dst
        for i in range(tree.runs):
            for c, r in zip(contenders, records):
                if scenario in ("change", "change-sync"):
                    tree.apply_change()
                settle(self.s["COLD"])
                if before_each:
                    before_each()
                self.note(r, *self.run_once(tree, c, mirrors[c.key]))

    def run(self, workloads):
        for kind in workloads:
            if kind in MOUNTED:
                self.run_mounted(kind)
            elif kind == "durable":
                self.run_durable(DURABLE, self.s)
            elif kind == "quick":
                self.run_quick()
            else:
                self.run_tree(Tree(kind, self.s))

    def run_tree(self, tree, scenarios=None, mount=None):
        log(f"== {tree.kind}{' (quick size)' if tree.size != self.s['SIZE'] else ''}: {tree.src}")
        tree.ensure()
        for scenario in scenarios or SCENARIOS[tree.kind]:
            log(f"  -- {scenario}")
            cs = contenders_for(scenario, self.s)
            if scenario == "fresh":
                self.fresh(tree, cs)
            elif scenario == "repeat-remounted":
                # Its own tree of small directories, its own number of runs:
                # each costs a second or two.
                small_dirs = Tree(tree.kind, self.s, mount, runs=self.s["RUNS"], remount=True)
                log(f"     on {small_dirs.src}, remounted before each run")
                small_dirs.ensure()
                self.repeat(small_dirs, cs, scenario, before_each=mount.remount)
            else:
                self.repeat(tree, cs, scenario)

    def run_quick(self):
        """The trees of a quick run in a full one: the small tree's repeat and
        first copy to the device, the huge tree's repeat."""
        if self.s["SIZE"] == "quick":
            log("== quick: nothing more to do, this run's trees are of the quick sizes")
            return
        q = quick_sized(self.s)
        self.run_tree(Tree("small", q), ["repeat"])
        self.run_tree(Tree("huge", q), ["repeat"])
        self.run_durable([("small", "fresh-sync")], q)

    def run_mounted(self, kind):
        # The tree first: the mount's sshd must start before it, and both are
        # taken down whatever happens.
        Tree(kind, self.s).ensure()
        if "repeat-remounted" in SCENARIOS[kind]:
            Tree(kind, self.s, remount=True).ensure()
        mount = mounts.make(kind, self.s)
        try:
            mount.start()
            self.mounts.append(dict(kind=kind, what=mount.describe(), stamp_ns=mount.stamp_ns, modes=mount.modes,
                                    warm_up_fresh=mount.warm_up_fresh))
            log(f"== {kind}: {mount.describe()} at {mount.point}; stamps kept to "
                f"{mount.stamp_ns} ns, permission bits {'kept' if mount.modes else 'not kept'}")
            self.run_tree(Tree(kind, self.s, mount), mount=mount)
        finally:
            mount.stop()

    def run_durable(self, cases, s):
        """The durable cases with the trees of settings `s`: ext4 first (the
        work directory's own file system when it is ext4, else an image of
        its own), then exFAT through FUSE."""
        work = os.path.join(self.s["BENCH_DIR"], "work")
        os.makedirs(work, exist_ok=True)
        local = [case for case in cases if case[0] not in MOUNTED]
        shared = [case for case in cases if case[0] == "exfat"]
        fstype = mounts.fstype(work)
        if local and fstype == "ext4" and not self.s["EXT4_IMAGE"]:
            self.durable_cases(local, s, None, f"ext4, the work directory's own ({mounts.device(work)})")
        elif local:
            log(f"== durable: the work directory is on {fstype or 'an unknown file system'}; "
                "the local cases go to an ext4 image")
            self.durable_cases(local, s, "ext4")
        if shared:
            self.durable_cases(shared, s, "exfat")

    def durable_cases(self, cases, s, mount_kind, where=None):
        # The trees first, as for the mounted workloads.
        for kind, _ in cases:
            Tree(kind, s).ensure()
        mount = mounts.make(mount_kind, self.s) if mount_kind else None
        try:
            if mount:
                try:
                    mount.start()
                except (OSError, subprocess.CalledProcessError, RuntimeError) as e:
                    why = f"{mount.describe()} could not be set up ({e})"
                    log(f"== durable: skipped on {why}")
                    self.durable_skipped.append(why)
                    return
                where = mount.describe()
            for kind, scenario in cases:
                # Every durable case runs RUNS rounds, also on exFAT, whose
                # share tree copies in a second or two: the sync spreads the
                # times, and more pairs steady their median.
                tree = Tree(kind, s, mount, runs=self.s["RUNS"])
                tree.dest = where
                log(f"== durable, {kind} ({tree.src}) on {where}: {DURABLE_NAMES[scenario]}")
                tree.ensure()
                cs = durable_contenders(scenario, self.s)
                if scenario == "fresh-sync":
                    self.fresh(tree, cs, scenario)
                else:
                    self.repeat(tree, cs, scenario)
        finally:
            if mount:
                mount.stop()

    def window_vs_terminal(self, display):
        tree = Tree("small", self.s)
        tree.ensure()
        log(f"== window under Xvfb vs terminal view, small fresh copy")
        term = Contender("tervik", "terminal", lambda src, dst: [self.s["TERVIK_BIN"], src, dst], follows_links=True)
        env = terminal_env()
        env["DISPLAY"] = display
        win = Contender("window", "window", lambda src, dst: [self.s["TERVIK_BIN"], src, dst], env,
                        follows_links=True)
        # The window's start-up is a tenth of a second against a copy of under
        # one, and single runs of either spread by more than that on this kind
        # of machine: the median of more pairs is what tells the two apart.
        self.fresh(tree, [term, win], scenario="window", runs=self.s["WINDOW_RUNS"])


# ---------------------------------------------------------------- Xvfb

def start_xvfb():
    for n in range(91, 100):
        if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        p = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                return p, f":{n}"
            if p.poll() is not None:
                break
            time.sleep(0.05)
        p.kill()
        p.wait()
    return None, None


# ---------------------------------------------------------------- report

def fmt_s(times):
    if not times:
        return "—"
    return f"{statistics.median(times):.3f}"


def median(r, field="times"):
    return statistics.median(r[field]) if r and r[field] and not r["wrong"] else None


def find(results, workload, scenario, contender, size):
    for r in results:
        if (r["workload"], r["size"], r["scenario"], r["contender"]) == (workload, size, scenario, contender):
            return r
    return None


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "—"


def mib(kib_list):
    return f"{max(kib_list) / 1024:.1f}" if kib_list else "—"


def statuses(r):
    bad = [st for st in r["statuses"] if st not in (0, "0")]
    return "" if not bad else f" (exit {bad[0]} ×{len(bad)})"


SCENARIO_NAMES = {"fresh": "fresh copy", "repeat": "repeat, unchanged", "change": "repeat, 1% changed",
                  "repeat-remounted": "repeat, unchanged, client cache cold (remounted before each run)"}
DURABLE_NAMES = {"fresh-sync": "fresh copy", "change-sync": "repeat, 1% changed"}


def scenario_title(r, scenario):
    """What a scenario did; a changed repeat says how many files it changed."""
    if r and "changed" in r:
        return f"repeat, {r['changed']:,} of {r['files']:,} files changed"
    return {**SCENARIO_NAMES, **DURABLE_NAMES}[scenario]


def tree_title(workload, size, run_size):
    """A tree of the quick sizes in a full run says so."""
    return f"{workload} (quick size)" if size != run_size else workload


def peer_label(peer, scenario):
    if scenario in DURABLE_NAMES:
        return f"{'cp -a' if peer == 'cp' else 'rsync -a'} && sync"
    return {"cp": "cp -a" if scenario == "fresh" else "cp -au", "rsync": "rsync -a"}[peer]


def contender_cell(x):
    """One contender's times in a table row: missing, wrong copies, or the times."""
    if x is None:
        return "—"
    if x["wrong"]:
        return f"WRONG ×{len(x['wrong'])}"
    return fmt_s(x["times"]) + statuses(x)


def paired(a, b):
    """The median of a's times over b's, round by round: steadier than the
    ratio of the medians when the machine's speed drifts during a run."""
    if not a or not b or a["wrong"] or b["wrong"]:
        return None
    ratios = [x / y for x, y in zip(a["rounds"], b["rounds"]) if x and y]
    return statistics.median(ratios) if ratios else None


def paired_cell(a, b):
    v = paired(a, b)
    return f"{v:.2f}" if v else "—"


def scenario_keys(results, names):
    keys = []
    for r in results:
        key = (r["workload"], r["size"], r["scenario"])
        if key not in keys and r["scenario"] in names:
            keys.append(key)
    return keys


def table(results, run_size):
    """Wall-time medians, paired ratios and peaks per workload and scenario."""
    lines = ["| workload | scenario | tervik s | cp s | rsync s | tervik/cp | tervik/rsync | cp/rsync "
             "| peak RSS MiB tervik / cp / rsync |",
             "|---|---|---|---|---|---|---|---|---|"]
    for workload, size, scenario in scenario_keys(results, SCENARIO_NAMES):
        t, c, y = (find(results, workload, scenario, k, size) for k in ("tervik", "cp", "rsync"))
        cells = [contender_cell(x) for x in (t, c, y)]
        lines.append(f"| {tree_title(workload, size, run_size)} | {scenario_title(t, scenario)} | {cells[0]} "
                     f"| {cells[1]} ({peer_label('cp', scenario)}) | {cells[2]} "
                     f"| {paired_cell(t, c)} | {paired_cell(t, y)} | {paired_cell(c, y)} | "
                     f"{' / '.join(mib(x['rss']) if x else '—' for x in (t, c, y))} |")
    return lines


def cpu_table(results, run_size):
    """CPU time (user + system, all processes of a contender) medians: less
    disturbed than wall time when the machine is busy, but blind to waiting and
    to work spread over several processes."""
    lines = ["| workload | scenario | tervik CPU s | cp CPU s | rsync CPU s | tervik/cp | tervik/rsync | "
             "wall min s tervik / cp / rsync |", "|---|---|---|---|---|---|---|---|"]
    for workload, size, scenario in scenario_keys(results, {**SCENARIO_NAMES, **DURABLE_NAMES}):
        t, c, y = (find(results, workload, scenario, k, size) for k in ("tervik", "cp", "rsync"))
        mt, mc, my = (median(x, "cpu") for x in (t, c, y))
        cells = [f"{m:.3f}" if m else "—" for m in (mt, mc, my)]
        mins = " / ".join(f"{min(x['times']):.3f}" if x and x["times"] else "—" for x in (t, c, y))
        title = scenario_title(t, scenario) + (", until on the device" if scenario in DURABLE_NAMES else "")
        lines.append(f"| {tree_title(workload, size, run_size)} | {title} | {cells[0]} | {cells[1]} | {cells[2]} "
                     f"| {ratio(mt, mc)} | {ratio(mt, my)} | {mins} |")
    return lines


def durable_table(results, run_size):
    lines = ["| tree | destination | scenario | tervik s | cp -a && sync s | rsync -a && sync s "
             "| tervik/cp paired (of medians) | tervik/rsync paired (of medians) "
             "| peak RSS MiB tervik / cp / rsync |",
             "|---|---|---|---|---|---|---|---|---|"]
    for workload, size, scenario in scenario_keys(results, DURABLE_NAMES):
        t, c, y = (find(results, workload, scenario, k, size) for k in ("tervik", "cp", "rsync"))
        cells = [contender_cell(x) for x in (t, c, y)]

        def both(peer):
            pr = paired(t, peer)
            return f"{pr:.2f} ({ratio(median(t), median(peer))})" if pr else "—"
        lines.append(f"| {tree_title(workload, size, run_size)} | {t['dest'] if t else '—'} | {scenario_title(t, scenario)} "
                     f"| {' | '.join(cells)} | {both(c)} | {both(y)} "
                     f"| {' / '.join(mib(x['rss']) if x else '—' for x in (t, c, y))} |")
    return lines


def cpus_in_use():
    return len(os.sched_getaffinity(0))


def limits_column(cpus):
    """Which column of limits the CPUs in use call for, and how to say so."""
    if cpus >= 8:
        return "all", f"all cores (8 or more): {cpus} CPUs in use"
    if cpus == 2:
        return "two", "2 cores: 2 CPUs in use"
    return "two", f"2 cores; {cpus} CPUs in use, for which no column of its own is set"


def applies(t, s):
    """Whether target t is judged in this run, and on which size of tree."""
    if t.cache and t.cache != ("cold" if s["COLD"] else "warm"):
        return False
    if t.size == "full" and s["SIZE"] == "quick":
        return False
    if t.size == "quick" and s["SIZE"] == "full":
        needed = "quick"
    elif t.scenario in DURABLE_NAMES:
        needed = "durable"
    else:
        needed = t.workload
    return needed in s["WORKLOADS"]


def verdict(v, limit):
    return "met" if v <= limit else "MISSED"


def targets(results, warmups, s, column, cpus):
    """Every target of the workloads asked for, judged by the median of the
    ratios paired round by round; one that did not run for them (a failed
    mount, a wrong copy) is shown as not measured."""
    lines = ["| target | measured, paired (of medians) | limit | verdict |", "|---|---|---|---|"]
    for t in TARGETS:
        if not applies(t, s):
            continue
        size = t.size or s["SIZE"]
        mine, theirs = (find(results, t.workload, t.scenario, k, size) for k in ("tervik", t.peer))
        where = ""
        if t.scenario in DURABLE_NAMES:
            where = " (on exFAT through FUSE)" if t.workload == "exfat" else " (on ext4)"
        cache = ", cold cache" if t.cache == "cold" else ""
        tree = f"{t.workload} (quick size)" if t.size == "quick" else t.workload
        name = f"{tree}, {scenario_title(mine, t.scenario)}{where}{cache}: tervik / {peer_label(t.peer, t.scenario)}"
        limit = t.all_cores if column == "all" else t.two_cores
        v = paired(mine, theirs)
        if v:
            lines.append(f"| {name} | {v:.2f} ({ratio(median(mine), median(theirs))}) | ≤ {limit} "
                         f"| {verdict(v, limit)} |")
        else:
            lines.append(f"| {name} | — | ≤ {limit} | not measured |")
    size = s["SIZE"]
    if not s["COLD"]:
        t, w = (find(results, "small", "window", k, size) for k in ("tervik", "window"))
        v = paired(w, t)
        if v:
            lines.append(f"| small, fresh: window under Xvfb / terminal | {v:.2f} ({ratio(median(w), median(t))}) "
                         f"| ≤ {WINDOW_LIMIT} | {verdict(v, WINDOW_LIMIT)} |")
        elif "small" in s["WORKLOADS"]:
            lines.append(f"| small, fresh: window under Xvfb / terminal | — | ≤ {WINDOW_LIMIT} | not measured |")
    peaks = {}
    for r in results:
        if r["contender"] == "tervik" and r["scenario"] != "window" and r["size"] == size:
            peaks.setdefault(r["workload"], []).extend(r["rss"])
    for w in warmups:
        if w["contender"] == "tervik" and w["scenario"] != "window" and w["size"] == size:
            peaks.setdefault(w["workload"], []).append(w["rss"])
    huge, small = max(peaks.get("huge", [0])), max(peaks.get("small", [0]))
    limit = RSS_LIMIT_KIB[column]
    if huge:
        lines.append(f"| peak RSS, terminal view, huge tree | {huge / 1024:.1f} MiB | ≤ {limit // 1024} MiB "
                     f"| {verdict(huge, limit)} |")
    if huge and small:
        lines.append(f"| peak RSS, huge minus small | {(huge - small) / 1024:+.2f} MiB | ≤ {RSS_GROWTH_KIB // 1024} MiB "
                     f"| {verdict(huge - small, RSS_GROWTH_KIB)} |")
    # Work that waits costs no CPU time; a share of the cores far above what
    # the checking needs is threads spinning.
    for r in results:
        if (r["workload"], r["scenario"], r["contender"]) == ("huge", "repeat", "tervik") and r["times"]:
            share = statistics.median(c / (w * cpus) for w, c in zip(r["times"], r["cpu"]))
            lines.append(f"| {tree_title('huge', r['size'], s['SIZE'])}, repeat: CPU time / (wall time × {cpus} CPUs) "
                         f"| {share:.2f} (CPU {median(r, 'cpu'):.3f} s, wall {median(r):.3f} s) "
                         "| no spinning: reported | reported |")
    return lines


def machine(s):
    def sh(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True, shell=True).stdout.strip()
        except OSError:
            return "?"
    cpu = sh("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-").strip()
    mem = sh("free -g | awk '/Mem:/{print $2}'")
    return [f"- CPU: {cpu}, {os.cpu_count()} cores (nproc {sh('nproc')}); memory {mem} GiB",
            f"- kernel: {platform.release()}; bench file system: {sh('df --output=fstype ' + s['BENCH_DIR'] + ' | tail -1')} "
            f"({sh('df --output=source ' + s['BENCH_DIR'] + ' | tail -1')})",
            f"- {sh('cp --version | head -1')}; {sh('rsync --version | head -1')}; Python {platform.python_version()}",
            f"- tervik: {sh('git -C ' + REPO + ' rev-parse --short HEAD')}"
            f"{' (work tree has changes)' if sh('git -C ' + REPO + ' status --porcelain -- app job platform window') else ''}"]


def cpus_line(s):
    given = sorted(os.sched_getaffinity(0))
    if s["PIN"]:
        return (f"- CPUs: the driver and every contender pinned to {s['PIN']} (the kernel gave "
                f"{','.join(map(str, given))}; nproc {len(given)} of {os.cpu_count()}); the kernel's "
                "write-back threads are not pinned")
    return f"- CPUs: not pinned, nproc {len(given)} of {os.cpu_count()}"


def cache_line(s):
    if s["COLD"]:
        return (f"- cache: cold: `sync; echo 3 > {DROP_CACHES}` before every timed run, outside its timing "
                "(the source, the mirrors and the copies read from the device); warm-ups and checks run warm")
    return "- cache: warm (every source read before its timed runs, nothing dropped); each timed run starts after a sync"


def settings_line(s):
    keys = [k for k in FULL if k != "RUN_TIMEOUT"]
    return "- settings: " + " ".join(f"{k}={s[k]}" for k in keys) + f" WORKLOADS=\"{' '.join(s['WORKLOADS'])}\""


def report(s, runner, started):
    cpus = cpus_in_use()
    column, column_text = limits_column(cpus)
    lines = [f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(started))}, "
             f"took {(time.time() - started) / 60:.1f} min. Medians of {s['RUNS']} runs per contender "
             f"({'cold' if s['COLD'] else 'warm'} cache, alternating), ratios paired round by round (the median of "
             f"each round's ratio); {'quick' if s['SIZE'] == 'quick' else 'full'} sizes; every run verified.", ""]
    lines += machine(s) + [settings_line(s),
                           f"- load average (1 min) at the start {runner.load_start:.2f}, at the end "
                           f"{os.getloadavg()[0]:.2f}; contenders ran at nice {s['NICE']}",
                           cache_line(s), cpus_line(s), ""]
    for m in runner.mounts:
        kept = f"stamps kept to {m['stamp_ns'] / 1e9:g} s" if m["stamp_ns"] > 1 else "stamps kept to the nanosecond"
        lines.append(f"- {m['kind']}: {m['what']}; {kept}, permission bits {'kept' if m['modes'] else 'not kept'} "
                     f"(the check compares what the mount keeps); {s['MOUNT_RUNS']} runs per contender"
                     + ("" if m["warm_up_fresh"] else ", no warm-up before the fresh copies")
                     + (f"; the remounted repeat {s['RUNS']} runs on {s['REMOUNT_FILES']} files in "
                        f"{s['REMOUNT_DIRS']} directories" if m["kind"] == "sshfs" else ""))
    if runner.mounts:
        lines.append("")
    if scenario_keys(runner.results, SCENARIO_NAMES):
        lines += table(runner.results, s["SIZE"]) + [""]
    if scenario_keys(runner.results, {**SCENARIO_NAMES, **DURABLE_NAMES}):
        lines += ["CPU time, user + system:", ""] + cpu_table(runner.results, s["SIZE"]) + [""]
    t, w = (find(runner.results, "small", "window", k, s["SIZE"]) for k in ("tervik", "window"))
    if t and w:
        lines += [f"Window under Xvfb vs terminal view, small fresh copy ({s['WINDOW_RUNS']} runs each): "
                  f"terminal {fmt_s(t['times'])} s, window {fmt_s(w['times'])} s.", ""]
    if scenario_keys(runner.results, DURABLE_NAMES) or runner.durable_skipped:
        lines += [f"Durable copies: each peer's timed command ends with `sync` (one command: `sh -c 'cp -a SRC/. DST/ "
                  f"&& sync'`), tervik is timed as it is; {s['RUNS']} rounds, alternating, after one untimed "
                  "warm-up each; every copy verified. Ratios: the median of the ratios paired round by round, "
                  "the ratio of the medians in brackets.", ""]
        lines += durable_table(runner.results, s["SIZE"]) + [""]
        lines += [f"- durable case skipped: {why}" for why in runner.durable_skipped]
        if runner.durable_skipped:
            lines.append("")
    lines += ["Targets:", "", f"Limits: the column for {column_text}; {'cold' if s['COLD'] else 'warm'} cache.", ""]
    lines += targets(runner.results, runner.warmups, s, column, cpus) + [""]
    lines += ["Warm-up runs (one per contender and scenario, untimed; into an empty mirror it is a fresh copy):", "",
              "| workload | scenario | contender | s | peak RSS MiB | exit |", "|---|---|---|---|---|---|"]
    for w in runner.warmups:
        lines.append(f"| {tree_title(w['workload'], w['size'], s['SIZE'])} | {w['scenario']} | {w['label']} | {w['wall']:.3f} "
                     f"| {w['rss'] / 1024:.1f} | {w['status']}{' WRONG' if w['wrong'] else ''} |")
    return lines


def raise_priority(s):
    """Runs the driver, and so every contender, ahead of other work on the
    machine (NICE, -10 by default; needs root), so that builds running beside
    the benchmark disturb all contenders less."""
    want = int(os.environ.get("NICE", "-10"))
    try:
        os.setpriority(os.PRIO_PROCESS, 0, want)
        s["NICE"] = want
    except OSError:
        s["NICE"] = os.getpriority(os.PRIO_PROCESS, 0)


def pin(cpus):
    """Keeps the driver, and so every contender, mount daemon and sync it
    starts, on the processors named as taskset -c names them (0,1 or 0-3)."""
    chosen = set()
    try:
        for part in cpus.split(","):
            first, _, last = part.partition("-")
            chosen.update(range(int(first), int(last or first) + 1))
        os.sched_setaffinity(0, chosen)
    except (OSError, ValueError) as e:
        sys.exit(f"cannot pin to {cpus}: {e}")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--quick", action="store_true", help="small trees, three runs each (under two minutes)")
    p.add_argument("--pin", metavar="CPUS", default="",
                   help="run everything on these processors, as taskset -c does (0,1 for two cores)")
    a = p.parse_args()
    s = settings(a.quick)
    s["PIN"] = a.pin
    started = time.time()
    if not os.access(s["TERVIK_BIN"], os.X_OK):
        sys.exit(f"no program at {s['TERVIK_BIN']}")
    for k in s["WORKLOADS"]:
        if k not in SCENARIOS:
            sys.exit(f"unknown workload {k}")
    raise_priority(s)
    if s["PIN"]:
        pin(s["PIN"])
    if s["COLD"]:
        why = why_caches_stay()
        if why:
            log(f"cold-cache run skipped: {why}")
            sys.exit(0)
    # A stop by SIGTERM takes the mounts down as an interrupt does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    runner = Runner(s)
    runner.run(s["WORKLOADS"])
    window_so = os.path.join(os.path.dirname(s["TERVIK_BIN"]), "tervik-window.so")
    want_window = s["WINDOW"] == "1" or (s["WINDOW"] == "auto" and os.path.exists(window_so))
    if want_window and shutil.which("Xvfb") and "small" in s["WORKLOADS"]:
        xvfb, display = start_xvfb()
        if xvfb:
            try:
                runner.window_vs_terminal(display)
            finally:
                xvfb.terminate()
                xvfb.wait()
        else:
            log("Xvfb did not start; window comparison skipped")
    else:
        log("window comparison skipped (needs tervik-window.so beside the program, and Xvfb)")
    lines = report(s, runner, started)
    out_dir = os.path.join(s["BENCH_DIR"], "work")
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "report.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(dict(settings=s, results=runner.results, warmups=runner.warmups), f, indent=1)
    log("")
    log("\n".join(lines))
    log(f"\n(report written to {os.path.join(out_dir, 'report.md')})")
    wrong = any(r["wrong"] for r in runner.results)
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
