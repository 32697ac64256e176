#!/usr/bin/env python3
"""The product website for the Windows update test, run on the build machine beside Wine.

  release_site.py start DIR INSTALLER VERSION   serves INSTALLER as VERSION over HTTPS
  release_site.py stop DIR

start makes DIR afresh: a certificate for 127.0.0.1 and localhost (cert.pem, which the
test trusts in its Wine prefix while it runs), the download page, the installer with its
.sha256 beside it, and the server's port, process id and request log (port, pid,
requests.log). The server runs detached, every standard stream on /dev/null: CTest waits
for the streams a test's processes hold, not for the processes.
"""
import hashlib
import http.server
import os
import shutil
import signal
import ssl
import subprocess
import sys
import time


def make_site(root, installer, version):
    if os.path.isdir(root):
        shutil.rmtree(root)
    www = os.path.join(root, "www")
    os.makedirs(os.path.join(www, "downloads"))
    name = f"Quillmark-{version}-windows-amd64-setup.exe"
    shutil.copyfile(installer, os.path.join(www, "downloads", name))
    with open(installer, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(os.path.join(www, "downloads", name + ".sha256"), "w") as f:
        f.write(f"{digest}  {name}\n")
    with open(os.path.join(www, "download"), "w") as f:
        f.write(f'<html><body><a href="/downloads/{name}">Windows</a></body></html>\n')
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048",
         "-nodes", "-keyout", os.path.join(root, "key.pem"), "-out", os.path.join(root, "cert.pem"),
         "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return www


def serve(root, www):
    log = open(os.path.join(root, "requests.log"), "a", buffering=1)

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=www, **kwargs)

        def log_message(self, fmt, *args):
            log.write(f"{self.command} {self.path}\n")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(root, "cert.pem"), os.path.join(root, "key.pem"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(root, "pid"), "w") as f:
        f.write(str(os.getpid()))
    with open(os.path.join(root, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(os.path.join(root, "port.tmp"), os.path.join(root, "port"))
    server.serve_forever()


def start(root, installer, version):
    root = os.path.abspath(root)
    stop(root)  # a server an earlier start left, as CTest's --repeat does
    www = make_site(root, installer, version)
    if os.fork() == 0:
        os.setsid()
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        os.closerange(3, 256)
        try:
            serve(root, www)
        finally:
            os._exit(1)
    port = os.path.join(root, "port")
    for _ in range(300):
        if os.path.exists(port):
            return 0
        time.sleep(0.1)
    print("release site: did not start", file=sys.stderr)
    return 1


def stop(root):
    try:
        with open(os.path.join(root, "pid")) as f:
            os.kill(int(f.read()), signal.SIGTERM)
    except (OSError, ValueError):
        pass
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "start":
        sys.exit(start(sys.argv[2], sys.argv[3], sys.argv[4]))
    if len(sys.argv) == 3 and sys.argv[1] == "stop":
        sys.exit(stop(sys.argv[2]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
