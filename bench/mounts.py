"""The mounted destinations of the benchmark, set up and torn down by it.

- sshfs: a private sshd on a spare port of 127.0.0.1 with keys of its own,
  started in a mount namespace of its own with a tmpfs on /run (its privilege
  separation directory), so that nothing of the machine's is used or changed;
  reached through relay.py, which holds every chunk RELAY_MS in each direction;
  the files land in a local directory below the work directory.
- exFAT: an image made by mkfs.exfat, on a loop device, mounted by exfat-fuse.
- ext4: an image made by mkfs.ext4, on a loop device, mounted by the kernel;
  the durable cases use it only where the work directory is not on ext4.

Each mount says what it keeps of a file, measured on the mount itself: the
precision of its stamps and whether it keeps permission bits. Everything is
undone by stop(), also after a failure half way.
"""
import os
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
from private_sshd import prepare as prepare_sshd, spare_port  # noqa: E402


def wait_for_port(port, proc, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def end(proc):
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def unmount(point):
    if os.path.ismount(point):
        for cmd in (["fusermount3", "-u", point], ["fusermount", "-u", point], ["umount", point],
                    ["umount", "-l", point]):
            if shutil.which(cmd[0]) and subprocess.run(cmd, stderr=subprocess.DEVNULL).returncode == 0:
                break


class Mount:
    """A mounted destination: `point` once started, `stamp_ns` and `modes`
    once measured. `warm_up_fresh`: whether a fresh copy is cheap enough to be
    warmed up before the timed ones (the first writes to a new image also
    grow the file behind it)."""
    name = ""
    warm_up_fresh = True

    def __init__(self, work):
        self.work = os.path.join(work, f"mount-{self.name}")
        self.point = os.path.join(self.work, "mnt")
        self.stamp_ns = 1
        self.modes = True

    def describe(self):
        return self.name

    def backing(self, path):
        """Where `path` on the mount is stored, for checking and removing it at
        local speed: the mount itself unless the files land somewhere local."""
        return path

    def measure_keeping(self):
        """What the mount keeps: the stamp precision that a nanosecond stamp
        comes back with, and whether a permission bit change shows."""
        probe = os.path.join(self.point, "probe.tmp")
        with open(probe, "wb") as f:
            f.write(b"x")
        stamp = 1_700_000_001 * 10**9 + 987_654_321
        os.utime(probe, ns=(stamp, stamp))
        back = os.stat(probe).st_mtime_ns
        miss = abs(back - stamp)
        self.stamp_ns = next(p for p in (1, 100, 10**7, 10**9, 2 * 10**9, 10**12) if miss < p)
        os.chmod(probe, 0o640)
        self.modes = (os.stat(probe).st_mode & 0o777) == 0o640
        os.remove(probe)


class SshfsMount(Mount):
    name = "sshfs"
    warm_up_fresh = False

    def __init__(self, work, relay_ms):
        super().__init__(work)
        self.relay_ms = relay_ms
        self.remote = os.path.join(self.work, "remote")
        self.sshd = self.relay = None

    def describe(self):
        return f"sshfs through a relay holding each chunk {self.relay_ms} ms each way"

    def backing(self, path):
        # The server's side of the mount: what the copy really stored.
        return os.path.join(self.remote, os.path.relpath(path, self.point))

    def start(self):
        for d in (self.point, self.remote):
            os.makedirs(d, exist_ok=True)
        config, client_key, sshd_port = prepare_sshd(os.path.join(self.work, "keys"))
        relay_port = spare_port()
        # Its own mount namespace, started before any FUSE mount exists (a
        # namespace copied with one would keep it busy), with /run private.
        script = ("mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/sshd && "
                  'exec /usr/sbin/sshd -D -e -f "$0"')
        self.sshd = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--",
                                      "sh", "-c", script, config],
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, "sshd.log"), "w"))
        if not wait_for_port(sshd_port, self.sshd):
            raise RuntimeError(f"sshd did not start (see {self.work}/sshd.log)")
        self.relay = subprocess.Popen([sys.executable, os.path.join(HERE, "relay.py"), str(relay_port),
                                       str(sshd_port), str(self.relay_ms)], stdout=subprocess.PIPE)
        if self.relay.stdout.readline().strip() != b"ready":
            raise RuntimeError("the relay did not start")
        self.relay_port, self.client_key = relay_port, client_key
        self.mount()
        self.measure_keeping()

    def mount(self):
        subprocess.run(["sshfs", f"root@127.0.0.1:{self.remote}", self.point, "-p", str(self.relay_port),
                        "-F", "/dev/null", "-o", f"IdentityFile={self.client_key}",
                        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                        "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                        # Without its directory cache, every lookup waits for
                        # the server, as it does on a share that others change;
                        # with it, a repeat within 20 s is answered locally.
                        "-o", "dir_cache=no"], check=True)

    def remount(self):
        """Mounts the share anew, so that the client remembers nothing of it
        (neither the kernel's names and attributes nor sshfs's own), as a
        nightly backup finds it; the server's side stays as it was."""
        unmount(self.point)
        if os.path.ismount(self.point):
            raise RuntimeError(f"{self.point} stayed mounted")
        self.mount()

    def stop(self):
        unmount(self.point)
        end(self.relay)
        end(self.sshd)


class LoopImageMount(Mount):
    """A new sparse image of its own file system on a loop device."""
    make_fs = []  # the command that makes the file system, the image's path appended
    mount_with = []  # the command that mounts it, the loop device and the point appended

    def __init__(self, work, image_mib):
        super().__init__(work)
        self.image = os.path.join(self.work, f"{self.name}.img")
        self.image_mib = image_mib
        self.loop = None

    def start(self):
        os.makedirs(self.point, exist_ok=True)
        # A new file system every run: nothing of an earlier run is kept.
        if os.path.exists(self.image):
            os.remove(self.image)
        with open(self.image, "wb") as f:
            f.truncate(self.image_mib << 20)
        subprocess.run(self.make_fs + [self.image], check=True, stdout=subprocess.DEVNULL)
        self.loop = subprocess.run(["losetup", "--find", "--show", self.image], check=True,
                                   capture_output=True, text=True).stdout.strip()
        subprocess.run(self.mount_with + [self.loop, self.point], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.measure_keeping()

    def stop(self):
        unmount(self.point)
        if self.loop:
            subprocess.run(["losetup", "-d", self.loop], check=False)
            self.loop = None
        if os.path.exists(self.image):
            os.remove(self.image)


class ExfatMount(LoopImageMount):
    name = "exfat"
    make_fs = ["mkfs.exfat"]
    mount_with = ["mount.exfat-fuse"]

    def describe(self):
        return "exFAT through exfat-fuse on a loop device"


class Ext4Mount(LoopImageMount):
    name = "ext4"
    make_fs = ["mkfs.ext4", "-q", "-F"]
    mount_with = ["mount", "-t", "ext4"]

    def describe(self):
        return "ext4 image on a loop device"


def fstype(path):
    """The type of the file system holding path, as the kernel names it
    (ext4, tmpfs, ...); stat -f names every ext file system ext2/ext3."""
    return subprocess.run(["findmnt", "-no", "FSTYPE", "-T", path], capture_output=True, text=True).stdout.strip()


def device(path):
    return subprocess.run(["findmnt", "-no", "SOURCE", "-T", path], capture_output=True, text=True).stdout.strip()


def make(kind, s):
    work = os.path.join(s["BENCH_DIR"], "work")
    if kind == "sshfs":
        return SshfsMount(work, s["RELAY_MS"])
    if kind == "ext4":
        return Ext4Mount(work, s["EXT4_MIB"])
    return ExfatMount(work, s["EXFAT_MIB"])
