"""A FUSE bucket mount served by a program's own daemon."""
import os
import signal
import subprocess


def mounted(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def unmount(path):
    for tool in ("fusermount3", "fusermount"):
        try:
            if subprocess.run([tool, "-uz", path], capture_output=True, check=False).returncode == 0:
                return
        except FileNotFoundError:
            continue


def start_daemon(program, side_dir, mount, endpoint, token):
    """Starts `program`'s FUSE daemon for bucket b1 at `mount` (made here), with a HOME in `side_dir` naming
    `endpoint` and `token`: the daemon and its log (daemon.log in `side_dir`)."""
    home = os.path.join(side_dir, "home")
    os.makedirs(os.path.join(home, ".config", "ruridez-evu"), mode=0o700)
    with open(os.path.join(home, ".config", "ruridez-evu", "config.yaml"), "w") as f:
        f.write(f"qorb:\n  api_endpoint: {endpoint}\ntoken: {token}\n")
    env = {"HOME": home, "PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "TZ": "UTC",
           "TAVRI_AUTH_URL": "http://127.0.0.1:9"}
    os.mkdir(mount)
    log = open(os.path.join(side_dir, "daemon.log"), "w+")
    daemon = subprocess.Popen([program, "qorb", "mount-daemon", "--", "b1", mount, "fuse"], env=env,
                              stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    return daemon, log


def end_mount(path, daemon):
    """Unmounts `path` and ends its daemon: SIGINT, killed when it has not ended 10 s later."""
    if mounted(path):
        unmount(path)
    if daemon.poll() is None:
        daemon.send_signal(signal.SIGINT)
        try:
            daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait(timeout=10)
