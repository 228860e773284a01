"""A private sshd for the tests and the benchmark: host and client keys of its
own and a configuration that listens on 127.0.0.1 only, on a spare port, for
key logins and sftp. Where it runs (and in which mount namespace) is up to the
caller; nothing of the machine's own ssh set-up is read or changed."""
import os
import shutil
import socket
import subprocess


def spare_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def prepare(directory):
    """Writes keys and sshd_config into `directory` (str or bytes); returns
    (config path, client key path, port), as str."""
    directory = os.fsdecode(directory)
    os.makedirs(directory, mode=0o700, exist_ok=True)
    for key in ("host", "client"):
        path = os.path.join(directory, key)
        if not os.path.exists(path):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tervik-" + key,
                            "-f", path], check=True, stdout=subprocess.DEVNULL)
    shutil.copyfile(os.path.join(directory, "client.pub"),
                    os.path.join(directory, "authorized_keys"))
    port = spare_port()
    config = os.path.join(directory, "sshd_config")
    with open(config, "w") as f:
        f.write("\n".join([
            "Port %d" % port, "ListenAddress 127.0.0.1",
            "HostKey %s" % os.path.join(directory, "host"),
            "AuthorizedKeysFile %s" % os.path.join(directory, "authorized_keys"),
            "PermitRootLogin prohibit-password", "PasswordAuthentication no",
            "KbdInteractiveAuthentication no", "UsePAM no", "StrictModes no",
            "PidFile none", "Subsystem sftp internal-sftp", ""]))
    return config, os.path.join(directory, "client"), port
