#!/usr/bin/env python3
"""Checks that DEST mirrors SOURCE, so that a wrong copier cannot win a race.

For every entry below SOURCE the same name must exist below DEST with the same
type; files must agree in size, modification time to the nanosecond,
permission bits and every byte; directories in permission bits. DEST may hold
nothing that SOURCE lacks. The roots themselves and directory stamps are not
compared (the copier is only asked to carry over files' stamps).

A destination that cannot hold all of that is checked for what it holds:
stamps to its precision (STAMP_NS: a difference under it passes) and
permission bits only where it keeps them.

    verify.py SOURCE DEST [STAMP_NS [nomodes]]   exit 0 when DEST mirrors SOURCE, else 1
"""
import os
import stat
import sys

CHUNK = 1 << 22


def same_bytes(a, b, size):
    with open(a, "rb", buffering=0) as fa, open(b, "rb", buffering=0) as fb:
        if size <= CHUNK:
            return fa.read() == fb.read()
        while True:
            x = fa.read(CHUNK)
            if x != fb.read(CHUNK):
                return False
            if not x:
                return True


def listing(path):
    with os.scandir(path) as it:
        return {e.name: e for e in it}


def compare_file(rel, s, d, sst, dst, problems, stamp_ns=1, modes=True):
    if sst.st_size != dst.st_size:
        problems.append(f"size differs: {rel} ({sst.st_size} vs {dst.st_size})")
    elif abs(sst.st_mtime_ns - dst.st_mtime_ns) >= stamp_ns:
        problems.append(f"mtime differs: {rel} ({sst.st_mtime_ns} vs {dst.st_mtime_ns})")
    elif modes and stat.S_IMODE(sst.st_mode) != stat.S_IMODE(dst.st_mode):
        problems.append(f"mode differs: {rel} ({oct(sst.st_mode)} vs {oct(dst.st_mode)})")
    elif not same_bytes(s, d, sst.st_size):
        problems.append(f"content differs: {rel}")


def compare(src, dst, limit=20, stamp_ns=1, modes=True):
    """Returns (problems, files, dirs): at most `limit` problem lines, and the
    numbers of files and directories compared. Stamps agree when they differ
    by less than `stamp_ns`; permission bits are compared when `modes`."""
    problems = []
    files = dirs = 0
    stack = [""]
    while stack and len(problems) < limit:
        rel = stack.pop()
        sdir = os.path.join(src, rel)
        ddir = os.path.join(dst, rel)
        try:
            sl, dl = listing(sdir), listing(ddir)
        except OSError as e:
            problems.append(f"cannot list: {e}")
            continue
        for name in dl.keys() - sl.keys():
            problems.append(f"extra entry: {os.path.join(rel, name)}")
        for name, se in sl.items():
            r = os.path.join(rel, name)
            de = dl.get(name)
            if de is None:
                problems.append(f"missing: {r}")
                continue
            sst = se.stat(follow_symlinks=False)
            dst_ = de.stat(follow_symlinks=False)
            if stat.S_IFMT(sst.st_mode) != stat.S_IFMT(dst_.st_mode):
                problems.append(f"type differs: {r}")
            elif stat.S_ISDIR(sst.st_mode):
                dirs += 1
                if modes and stat.S_IMODE(sst.st_mode) != stat.S_IMODE(dst_.st_mode):
                    problems.append(f"mode differs: {r}/ ({oct(sst.st_mode)} vs {oct(dst_.st_mode)})")
                stack.append(r)
            elif stat.S_ISREG(sst.st_mode):
                files += 1
                compare_file(r, se.path, de.path, sst, dst_, problems, stamp_ns, modes)
            elif stat.S_ISLNK(sst.st_mode):
                if os.readlink(se.path) != os.readlink(de.path):
                    problems.append(f"link target differs: {r}")
    return problems[:limit], files, dirs


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4, 5) or (len(sys.argv) == 5 and sys.argv[4] != "nomodes"):
        sys.exit(__doc__)
    found, nfiles, ndirs = compare(sys.argv[1], sys.argv[2],
                                   stamp_ns=int(sys.argv[3]) if len(sys.argv) > 3 else 1,
                                   modes=len(sys.argv) < 5)
    for line in found:
        print(line)
    print(f"{'MISMATCH' if found else 'mirror ok'}: {nfiles} files, {ndirs} directories")
    sys.exit(1 if found else 0)
