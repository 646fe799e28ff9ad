"""TLS for the benchmarks: an authority of their own, trusted in a mount namespace of their own, and the TLS
fronts (the TLS storage peer, nginx) put in front of a plain origin."""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # bench/


TRUST_STORE = "/etc/ssl/certs/ca-certificates.crt"


def make_authority(work):
    """A CA and a server certificate for 127.0.0.1 it signed."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=work, check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=bench CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj",
            "/CN=127.0.0.1")
    with open(os.path.join(work, "ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "srv.pem", "-days", "2", "-extfile", "ext")


def own_mount_namespace():
    """Starts this script anew in a mount namespace of its own (root), unless it is in one already."""
    if os.environ.get("RZ_BENCH_NAMESPACE") != "1":
        os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable, *sys.argv],
                   dict(os.environ, RZ_BENCH_NAMESPACE="1"))


def trust_own_authority(work):
    """make_authority, and the system's authorities with ours bound over the system trust store
    (in own_mount_namespace): a trust store of the usual size."""
    make_authority(work)
    trust = os.path.join(work, "trust.pem")
    with open(trust, "w") as out, open(TRUST_STORE) as system, open(os.path.join(work, "ca.pem")) as ours:
        out.write(system.read() + ours.read())
    subprocess.run(["mount", "--bind", trust, TRUST_STORE], check=True)


def start(argv, what):
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline().strip()
    if not line:
        sys.exit(f"{what} did not start")
    return proc, line


def start_nginx(work, upstream):
    """nginx on a port the kernel picked: TLS and HTTP/2 in front of `upstream`."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
master_process off;
worker_processes 1;
user root;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {work};
  proxy_temp_path {work};
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {work}/srv.pem;
    ssl_certificate_key {work}/srv.key;
    location / {{ proxy_pass http://127.0.0.1:{upstream}; proxy_http_version 1.1; }}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
    for _ in range(100):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return proc, f"PORT {port}"
        time.sleep(0.05)
    sys.exit("nginx did not start")


def start_front(kind, work, upstream, argv=None):
    """The TLS + HTTP/2 front ("node": the TLS storage peer, "nginx") in front of `upstream` (a port), with
    make_authority's certificate; argv, if given, starts a Node front of another kind with those words
    before the certificate, key and upstream. Gives the process and its port."""
    if kind == "nginx":
        proc, line = start_nginx(work, upstream)
    else:
        script = argv or ["node", os.path.join(HERE, "..", "tests", "peers", "storage_tls", "server.js")]
        proc, line = start([*script, os.path.join(work, "srv.pem"), os.path.join(work, "srv.key"), str(upstream)],
                           "the TLS front")
    return proc, int(line.split()[1])
