#!/usr/bin/env python3
"""Deterministic benchmark trees.

Every tree is a pure function of its kind, the seed and the size parameters:
the same parameters always give the same names, contents, permission bits and
nanosecond stamps. A tree is built under a temporary name and renamed into
place with a marker file, so an interrupted build is never taken for a done one.

    gen_tree.py KIND DIR [--seed N] [--files N] [--dirs N] [--max-kib N]
                        [--depth N] [--mib N]
"""
import argparse
import bisect
import json
import os
import random
import shutil
import stat
import subprocess
import sys

# Stamps lie in the year after this instant; changed files are stamped later.
BASE_NS = 1_700_000_000 * 10**9
YEAR_NS = 365 * 86400 * 10**9


def rng_for(seed, *parts):
    return random.Random("-".join(str(p) for p in (seed,) + parts))


def random_stamp(rng):
    return BASE_NS + rng.randrange(YEAR_NS)


def write_file(path, data, mode, mtime_ns):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    os.utime(path, ns=(mtime_ns, mtime_ns))


def make_dirs(root, rng, count, max_depth):
    """Creates `count` directories below root, none deeper than max_depth;
    returns their relative paths (root itself is "")."""
    dirs = [("", 0)]
    for i in range(count):
        open_dirs = [d for d in dirs if d[1] < max_depth]
        # Prefer recent directories as parents so the tree gets deep as well as wide.
        recent = open_dirs[-20:]
        parent, depth = rng.choice(recent if rng.random() < 0.6 else open_dirs)
        rel = os.path.join(parent, f"d{i:05d}")
        os.mkdir(os.path.join(root, rel))
        dirs.append((rel, depth + 1))
    return [d for d, _ in dirs]


def stamp_dirs(root, dirs, rng):
    # Deepest first, so that no later creation moves a stamp already set.
    for rel in sorted(dirs, key=lambda d: -d.count(os.sep) if d else 1):
        ns = random_stamp(rng)
        os.utime(os.path.join(root, rel) if rel else root, ns=(ns, ns))


def gen_small(root, a):
    rng = rng_for(a.seed, "small")
    dirs = make_dirs(root, rng, a.dirs, a.depth)
    max_bytes = a.max_kib * 1024
    for i in range(a.files):
        rel = os.path.join(rng.choice(dirs), f"f{i:06d}.dat")
        size = rng.randrange(max_bytes + 1)
        write_file(os.path.join(root, rel), rng.randbytes(size), 0o644, random_stamp(rng))
    stamp_dirs(root, dirs, rng)


def gen_huge(root, a):
    rng = rng_for(a.seed, "huge")
    dirs = make_dirs(root, rng, a.dirs, a.depth)
    for i in range(a.files):
        rel = os.path.join(dirs[1 + i % (len(dirs) - 1)] if len(dirs) > 1 else "", f"t{i:07d}")
        size = rng.randrange(257)
        write_file(os.path.join(root, rel), rng.randbytes(size), 0o644, random_stamp(rng))
    stamp_dirs(root, dirs, rng)


def gen_large(root, a):
    rng = rng_for(a.seed, "large")
    chunk = 1 << 20
    for i in range(a.files):
        path = os.path.join(root, f"blob{i}.bin")
        with open(path, "wb") as f:
            for _ in range(a.mib):
                f.write(rng.randbytes(chunk))
        os.chmod(path, 0o644)
        ns = random_stamp(rng)
        os.utime(path, ns=(ns, ns))
    ns = random_stamp(rng)
    os.utime(root, ns=(ns, ns))


SOURCE_EXTS = [(".cpp", 30), (".h", 25), (".py", 8), (".md", 4), (".txt", 3), (".json", 3), (".cmake", 2)]
WORDS = ("int return const auto void struct class namespace std vector string "
         "if else for while size_t path entry copy stamp buffer file status "
         "open close read write error result value count index").split()


def text_blob(rng, size):
    out = []
    n = 0
    while n < size:
        line = " " * (4 * rng.randrange(4)) + " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 10))) + ";\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def gen_mixed(root, a):
    """A source checkout: modules of sources and headers, docs, tests,
    executable scripts, binary assets, hidden dot files and directories, and a
    .git store whose objects are read-only, as git leaves them."""
    rng = rng_for(a.seed, "mixed")
    dirs = [""]
    for top in ("src", "include", "tests", "docs", "scripts", "assets", "third_party"):
        os.mkdir(os.path.join(root, top))
        dirs.append(top)
    for i in range(max(1, a.dirs)):
        parent = rng.choice([d for d in dirs if d.count(os.sep) < a.depth - 1 and not d.startswith(".git")])
        rel = os.path.join(parent, f"{'.' if rng.random() < 0.05 else ''}mod{i:04d}")
        os.mkdir(os.path.join(root, rel))
        dirs.append(rel)
    os.makedirs(os.path.join(root, ".git", "objects"))
    os.mkdir(os.path.join(root, ".git", "refs"))
    os.mkdir(os.path.join(root, ".private"), 0o700)
    os.chmod(os.path.join(root, ".private"), 0o700)
    git_dirs = []
    for h in range(0, 256, 7):
        rel = os.path.join(".git", "objects", f"{h:02x}")
        os.mkdir(os.path.join(root, rel))
        git_dirs.append(rel)
    dirs += [".git", ".git/refs", ".private"]
    ext_names = [e for e, _ in SOURCE_EXTS]
    ext_weights = [w for _, w in SOURCE_EXTS]
    for i in range(a.files):
        kind = rng.random()
        if kind < 0.25:  # git objects: compressed-looking, read-only
            rel = os.path.join(rng.choice(git_dirs), f"{rng.getrandbits(152):038x}")
            data = rng.randbytes(int(rng.lognormvariate(7, 1.2)) % (256 * 1024))
            mode = 0o444
        elif kind < 0.30:  # hidden files
            rel = os.path.join(rng.choice(dirs), f".hidden{i:05d}{rng.choice(['', '.rc', '.cfg'])}")
            data = text_blob(rng, rng.randrange(20, 2000))
            mode = 0o644 if rng.random() < 0.8 else 0o600
        elif kind < 0.33:  # binary assets
            rel = os.path.join(rng.choice(dirs), f"asset{i:05d}.bin")
            data = rng.randbytes(rng.randrange(64 * 1024, 2 * 1024 * 1024))
            mode = 0o644
        elif kind < 0.36:  # scripts
            rel = os.path.join(rng.choice(dirs), f"tool{i:05d}.sh")
            data = b"#!/bin/sh\n" + text_blob(rng, rng.randrange(100, 4000))
            mode = 0o755
        else:
            ext = rng.choices(ext_names, ext_weights)[0]
            rel = os.path.join(rng.choice(dirs), f"file{i:05d}{ext}")
            data = text_blob(rng, min(int(rng.lognormvariate(8, 1.0)), 200_000))
            mode = 0o444 if rng.random() < 0.03 else 0o644  # a few generated, read-only files
        write_file(os.path.join(root, rel), data, mode, random_stamp(rng))
    stamp_dirs(root, dirs + git_dirs + [os.path.join(".git", "objects")], rng)


# Names and kinds of files as a system's shared-data tree holds them: mostly
# small texts (manual pages, docs, locale and config data, icons' sources), a
# fifth compressed or binary.
USRSHARE_WORDS = ("doc man locale icons themes info zoneinfo perl python vim fonts mime applications "
                  "pixmaps sounds bash-completion dbus-1 polkit-1 X11 xml sgml common-licenses terminfo "
                  "help gtk-doc glib-2.0 metainfo lintian debconf misc keyrings ca-certificates").split()
USRSHARE_EXTS = [(".txt", 14), ("", 10), (".gz", 16), (".xml", 6), (".html", 5), (".desktop", 4),
                 (".mo", 5), (".png", 4), (".svg", 5), (".py", 6), (".pm", 5), (".vim", 5), (".conf", 4),
                 (".json", 3), (".sh", 3)]
USRSHARE_BINARY = {".gz", ".mo", ".png"}
# Symbolic links are this share of all entries; a few of them lead to a directory.
USRSHARE_LINK_SHARE = 0.06
USRSHARE_DIR_LINK_SHARE = 0.01


def gen_usrshare(root, a):
    """A tree shaped like /usr/share: many small directories and a few with
    hundreds of entries, up to `depth` deep; small text-like files with a few
    large ones; and relative symbolic links (USRSHARE_LINK_SHARE of all entries)
    to files elsewhere in the tree and, a few, to directories. No link dangles
    and none closes a cycle: a directory link leads to a directory without
    subdirectories, never the one that holds the link."""
    rng = rng_for(a.seed, "usrshare")
    # Directories: each gets a heavy-tailed weight for taking children, so a
    # few grow wide (doc/, man1/) while most have none or one or two.
    dirs, depths, cum = [""], [0], [40.0]
    children = [0]
    for i in range(a.dirs if a.depth > 0 else 0):
        while True:
            k = bisect.bisect_right(cum, rng.random() * cum[-1])
            if depths[k] < a.depth:
                break
        parent = dirs[k]
        rel = os.path.join(parent, f"{rng.choice(USRSHARE_WORDS)}-{i}")
        os.mkdir(os.path.join(root, rel))
        children[k] += 1
        dirs.append(rel)
        depths.append(depths[k] + 1)
        children.append(0)
        # Deeper directories take fewer children, so most of the tree lies a
        # few levels down and only some branches reach the full depth.
        w = (rng.paretovariate(1.3) - 1) * 0.75 ** depths[-1] if depths[-1] < a.depth else 0.0
        cum.append(cum[-1] + w)
    # Files: a second heavy-tailed weight per directory places them.
    file_cum = []
    total = 0.0
    for _ in dirs:
        total += min(rng.paretovariate(1.0), 400.0)
        file_cum.append(total)
    # Texts are slices of one pool, each headed by its own name, so that
    # making tens of thousands of them stays quick.
    pool = text_blob(rng, 1 << 20)
    ext_names = [e for e, _ in USRSHARE_EXTS]
    ext_weights = [w for _, w in USRSHARE_EXTS]
    files = []
    for i in range(a.files):
        d = bisect.bisect_right(file_cum, rng.random() * total)
        ext = rng.choices(ext_names, ext_weights)[0]
        name = f"{rng.choice(USRSHARE_WORDS)}{i}{ext}"
        rel = os.path.join(dirs[d], name)
        if rng.random() < 0.001:
            size = rng.randrange(256 * 1024, 4 * 1024 * 1024)
        else:
            size = min(int(rng.lognormvariate(7.2, 1.3)), 200_000)
        if ext in USRSHARE_BINARY or size > len(pool):
            data = rng.randbytes(size)
        else:
            head = f"{rel}\n".encode()
            start = rng.randrange(len(pool) - size + 1)
            data = (head + pool[start:start + size])[:size]
        write_file(os.path.join(root, rel), data, 0o644, random_stamp(rng))
        files.append((d, name, ext))
        children[d] += 1
    # Links, relative: half beside their target (a name's other spelling),
    # half elsewhere (a shared licence, a common icon).
    links = round((len(dirs) - 1 + a.files) * USRSHARE_LINK_SHARE / (1 - USRSHARE_LINK_SHARE)) if files else 0
    has_subdir = set(os.path.dirname(d) for d in dirs[1:])
    leaves = [k for k in range(1, len(dirs)) if dirs[k] not in has_subdir and children[k] <= 60]
    # The first few lead to directories: at least two, whatever the size.
    dir_links = max(2, round(links * USRSHARE_DIR_LINK_SHARE)) if links else 0
    holds_dir_link, dir_targets = set(), set()
    for i in range(links):
        if i < dir_links and leaves:
            target = rng.choice(leaves)
            d = bisect.bisect_right(file_cum, rng.random() * total)
            if d == target or d in dir_targets:
                continue
            # A directory that holds a link to a directory is never a target,
            # and a target never holds one: no chain of them, so no cycle.
            holds_dir_link.add(d)
            dir_targets.add(target)
            leaves = [k for k in leaves if k not in holds_dir_link]
            target_rel, ext = dirs[target], ""
        else:
            td, target_rel, ext = rng.choice(files)
            d = td if rng.random() < 0.5 else bisect.bisect_right(file_cum, rng.random() * total)
            target_rel = os.path.join(dirs[td], target_rel)
        path = os.path.join(root, dirs[d], f"link{i}{ext}")
        os.symlink(os.path.relpath(os.path.join(root, target_rel), os.path.join(root, dirs[d])), path)
        ns = random_stamp(rng)
        os.utime(path, ns=(ns, ns), follow_symlinks=False)
    stamp_dirs(root, dirs, rng)


GENERATORS = {"small": gen_small, "large": gen_large, "mixed": gen_mixed, "huge": gen_huge,
              "usrshare": gen_usrshare}


def params_of(a):
    return {k: getattr(a, k) for k in ("kind", "seed", "files", "dirs", "max_kib", "depth", "mib")}


def ensure_tree(a):
    """Builds the tree unless a finished one with the same parameters exists.
    Returns True when it was (re)built."""
    marker = a.dir.rstrip("/") + ".params.json"
    want = params_of(a)
    if os.path.isdir(a.dir) and os.path.exists(marker):
        with open(marker) as f:
            if json.load(f) == want:
                return False
    for stale in (a.dir, a.dir.rstrip("/") + ".tmp"):
        if os.path.lexists(stale):
            subprocess.run(["chmod", "-R", "u+rwx", stale], check=False)
            shutil.rmtree(stale)
    if os.path.exists(marker):
        os.remove(marker)
    tmp = a.dir.rstrip("/") + ".tmp"
    os.makedirs(tmp)
    old_umask = os.umask(0o022)
    try:
        GENERATORS[a.kind](tmp, a)
    finally:
        os.umask(old_umask)
    os.rename(tmp, a.dir)
    with open(marker, "w") as f:
        json.dump(want, f)
    return True


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("kind", choices=sorted(GENERATORS))
    p.add_argument("dir")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--files", type=int, default=1000)
    p.add_argument("--dirs", type=int, default=50)
    p.add_argument("--max-kib", type=int, default=16)
    p.add_argument("--depth", type=int, default=6)
    p.add_argument("--mib", type=int, default=0)
    return p.parse_args(argv)


if __name__ == "__main__":
    args = parse(sys.argv[1:])
    built = ensure_tree(args)
    print(("built " if built else "kept ") + args.dir)
