#!/usr/bin/env python3
"""Checks that DEST mirrors SOURCE, so that a wrong copier cannot win a race.

For every entry below SOURCE the same name must exist below DEST with the same
type; files must agree in size, modification time to the nanosecond,
permission bits and every byte; directories in permission bits. DEST may hold
nothing that SOURCE lacks. The roots themselves and directory stamps are not
compared (the copier is only asked to carry over files' stamps).

A symbolic link in SOURCE is expected in one of two forms, as the copier
treats links: kept as a link with the same target (cp -a, rsync -a), or, with
`follow` (tervik), followed: a link to a file as a file with the target's
bytes, size, stamp and permission bits, a link to a directory as a directory
holding what the target holds.

A destination that cannot hold all of that is checked for what it holds:
stamps to its precision (STAMP_NS: a difference under it passes) and
permission bits only where it keeps them.

    verify.py SOURCE DEST [STAMP_NS] [nomodes] [follow]
        exit 0 when DEST mirrors SOURCE, else 1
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


def compare(src, dst, limit=20, stamp_ns=1, modes=True, follow_links=False):
    """Returns (problems, files, dirs): at most `limit` problem lines, and the
    numbers of files and directories compared. Stamps agree when they differ
    by less than `stamp_ns`; permission bits are compared when `modes`; a
    source link must arrive followed when `follow_links`, else as a link."""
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
            # The destination is never followed: a link there where the
            # source's link should have been followed is a wrong copy.
            try:
                sst = se.stat(follow_symlinks=follow_links)
            except OSError as e:
                problems.append(f"cannot follow: {r} ({e.strerror})")
                continue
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


def main(argv):
    flags = [a for a in argv if a in ("nomodes", "follow")]
    rest = [a for a in argv if a not in flags]
    if len(rest) not in (2, 3):
        sys.exit(__doc__)
    found, nfiles, ndirs = compare(rest[0], rest[1], stamp_ns=int(rest[2]) if len(rest) > 2 else 1,
                                   modes="nomodes" not in flags, follow_links="follow" in flags)
    for line in found:
        print(line)
    print(f"{'MISMATCH' if found else 'mirror ok'}: {nfiles} files, {ndirs} directories")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
