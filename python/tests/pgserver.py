"""A throwaway PostgreSQL server in a temporary folder, for the tests and the
benchmark: Debian's server binaries, run as an unprivileged user when this
runs as root (the server refuses to run as root), listening on a free port
of 127.0.0.1 only, with trust authentication for its one user."""

import contextlib
import glob
import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import tempfile

USER = "orvane"


def server_bin():
    """The newest installed server's bin folder, or None."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda p: int(pathlib.Path(p).parent.parent.name)
                   if pathlib.Path(p).parent.parent.name.isdigit() else 0)
    return pathlib.Path(found[-1]).parent if found else None


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _as_server_user():
    """The command prefix that runs the server's programs, and the uid/gid
    that must own its folder (None: this user)."""
    if os.geteuid() != 0:
        return [], None
    nobody = pwd.getpwnam("nobody")
    return ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
            "--clear-groups", "--"], (nobody.pw_uid, nobody.pw_gid)


@contextlib.contextmanager
def running_server():
    """Yields the DSN of a fresh server; stops it and removes its folder
    however the block ends."""
    bin_dir = server_bin()
    if bin_dir is None:
        raise FileNotFoundError("no PostgreSQL server binaries in /usr/lib/postgresql")
    prefix, owner = _as_server_user()
    top = pathlib.Path(tempfile.mkdtemp(prefix="orvane-pg-"))
    data = top / "data"
    log = top / "server.log"
    started = False
    try:
        if owner is not None:
            os.chmod(top, 0o755)
            os.chown(top, *owner)
        env = dict(os.environ, LC_ALL="C", LANG="C")
        subprocess.run(prefix + [str(bin_dir / "initdb"), "-D", str(data), "-U", USER,
                                 "--auth=trust", "--encoding=UTF8", "--no-sync"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       env=env, cwd=top)
        port = _free_port()
        options = (f"-c listen_addresses=127.0.0.1 -p {port} "
                   f"-c unix_socket_directories={top} -c fsync=off "
                   "-c synchronous_commit=off -c full_page_writes=off")
        started = True
        result = subprocess.run(
            prefix + [str(bin_dir / "pg_ctl"), "-D", str(data), "-l", str(log),
                      "-o", options, "-w", "-t", "60", "start"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, cwd=top)
        if result.returncode != 0:
            text = log.read_text(errors="replace") if log.exists() else ""
            raise RuntimeError(f"the test server did not start: "
                               f"{result.stderr.decode(errors='replace')}{text}")
        yield f"host=127.0.0.1 port={port} user={USER} dbname=postgres"
    finally:
        if started:
            subprocess.run(prefix + [str(bin_dir / "pg_ctl"), "-D", str(data),
                                     "-m", "immediate", "-w", "stop"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           cwd=top)
        shutil.rmtree(top, ignore_errors=True)
