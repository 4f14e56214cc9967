#!/usr/bin/python3
"""Servers that the upload tests send files to, each on 127.0.0.1 at a free port.

    upload-servers.py MODE --root DIR --port-file FILE [options]

MODE is one of:
  ftp            pyftpdlib, plain FTP
  ftp-tls        pyftpdlib, TLS required on the control connection (data in the clear)
  ftp-cut        pyftpdlib, plain FTP that keeps only the first 4,096 bytes of every file
                 it receives and still answers 226
  ftps-implicit  ProFTPD with mod_tls, implicit TLS on control and data connections, one
                 virtual user (no system account), run in the foreground
  sftp           asyncssh, password check, an ed25519 host key, files under DIR
  http, https    PUT into DIR; answers --status (201, or 403 without storing anything),
                 on --port when given (a scheme's default port, for a test run as root)
  http-silent    accepts connections, reads whatever comes and never answers

The server writes its port to FILE (by rename, so a reader never sees half a number) once
it listens; the caller stops it with SIGTERM to its pid. Users and passwords come from
--user and --password; --cert and --key name the PEM certificate and key of the TLS modes;
--host-key the sftp server's private key; --record a file where the sftp server appends one
line per password it is offered (never the password itself), so a test can tell that
none was sent.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import urllib.parse

CUT_BYTES = 4096


def write_port(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        out.write("%d\n" % port)
    os.rename(temporary, path)


def stop_on_term():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run_pyftpdlib(args):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.filesystems import AbstractedFS
    from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
    from pyftpdlib.servers import FTPServer

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")

    class CutFile:
        """Takes every byte it is given and keeps only the first CUT_BYTES."""

        def __init__(self, inner):
            self._inner = inner
            self._kept = 0

        def write(self, data):
            room = max(CUT_BYTES - self._kept, 0)
            if room:
                self._inner.write(data[:room])
                self._kept += min(room, len(data))
            return len(data)

        def __getattr__(self, name):
            return getattr(self._inner, name)

    class CutFS(AbstractedFS):
        def open(self, filename, mode):
            opened = super().open(filename, mode)
            return CutFile(opened) if ("w" in mode or "a" in mode) else opened

    if args.mode == "ftp-tls":
        class Handler(TLS_FTPHandler):
            pass

        Handler.certfile = args.cert
        Handler.keyfile = args.key
        Handler.tls_control_required = True
        Handler.tls_data_required = False
    else:
        class Handler(FTPHandler):
            pass

        if args.mode == "ftp-cut":
            Handler.abstracted_fs = CutFS
    Handler.authorizer = authorizer
    Handler.passive_ports = None
    server = FTPServer(("127.0.0.1", 0), Handler)
    write_port(args.port_file, server.socket.getsockname()[1])
    server.serve_forever()


def run_proftpd(args):
    proftpd = shutil.which("proftpd") or "/usr/sbin/proftpd"
    folder = os.path.dirname(os.path.abspath(args.port_file))
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=args.password + "\n",
                            capture_output=True, text=True, check=True).stdout.strip()
    uid, gid = os.getuid(), os.getgid()
    users = os.path.join(folder, "proftpd.passwd")
    groups = os.path.join(folder, "proftpd.group")
    # mod_auth_file refuses files that others may read.
    for path, line in ((users, "%s:%s:%d:%d::%s:/bin/sh\n" % (args.user, hashed, uid, gid, args.root)),
                       (groups, "uploads::%d:\n" % gid)):
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w") as out:
            out.write(line)
    import grp
    import pwd
    port = free_port()
    lines = [
        "ServerType standalone",
        'ServerName "upload test"',
        "DefaultAddress 127.0.0.1",
        "SocketBindTight on",
        "Port %d" % port,
        "PidFile %s" % os.path.join(folder, "proftpd.pid"),
        "ScoreboardFile %s" % os.path.join(folder, "proftpd.scoreboard"),
        "DelayTable none",
        "WtmpLog off",
        "UseReverseDNS off",
        "ControlsEngine off",
        "User %s" % pwd.getpwuid(uid).pw_name,
        "Group %s" % grp.getgrgid(gid).gr_name,
        "AuthOrder mod_auth_file.c",
        "AuthUserFile %s" % users,
        "AuthGroupFile %s" % groups,
        "RequireValidShell off",
        "AllowOverwrite on",
        "SystemLog %s" % os.path.join(folder, "proftpd.log"),
        "TransferLog none",
        "LoadModule mod_tls.c",
        "TLSEngine on",
        "TLSProtocol TLSv1.2 TLSv1.3",
        "TLSECCertificateFile %s" % args.cert,
        "TLSECCertificateKeyFile %s" % args.key,
        "TLSOptions UseImplicitSSL",
        "TLSRequired on",
        "TLSLog %s" % os.path.join(folder, "proftpd-tls.log"),
    ]
    if uid == 0:
        # As root the session changes to the virtual user and is kept inside its folder;
        # as anyone else it runs as that user already, and the paths are relative to the
        # login folder all the same.
        lines += ["RootLogin on", "DefaultRoot ~"]
    config = os.path.join(folder, "proftpd.conf")
    with open(config, "w") as out:
        out.write("\n".join(lines) + "\n")
    write_port(args.port_file, port)
    os.execv(proftpd, [proftpd, "-n", "-q", "-c", config])


def run_sftp(args):
    import asyncio
    import asyncssh

    record_lock = threading.Lock()

    def record(line):
        if args.record:
            with record_lock, open(args.record, "a") as out:
                out.write(line + "\n")

    class Server(asyncssh.SSHServer):
        def begin_auth(self, username):
            return True

        def password_auth_supported(self):
            return True

        def validate_password(self, username, password):
            record("password offered for %s" % username)
            return username == args.user and password == args.password

    async def start():
        server = await asyncssh.create_server(
            Server, "127.0.0.1", 0, server_host_keys=[args.host_key],
            sftp_factory=lambda channel: asyncssh.SFTPServer(channel, chroot=args.root),
            allow_scp=False)
        write_port(args.port_file, server.sockets[0].getsockname()[1])
        await server.wait_closed()

    asyncio.run(start())


def run_http(args):
    import http.server
    import ssl

    root = os.path.realpath(args.root)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def answer(self, status):
            self.send_response(status)
            self.send_header("Content-Length", "0")
            if status >= 300:
                self.send_header("Connection", "close")
            self.end_headers()

        def do_PUT(self):
            if args.status != 201:
                self.answer(args.status)
                self.close_connection = True
                return
            path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
            target = os.path.realpath(os.path.join(root, path.lstrip("/")))
            if not target.startswith(root + os.sep) or not os.path.isdir(os.path.dirname(target)):
                self.answer(409)
                return
            length = int(self.headers.get("Content-Length", "0"))
            with open(target, "wb") as out:
                while length > 0:
                    chunk = self.rfile.read(min(length, 65536))
                    if not chunk:
                        break
                    out.write(chunk)
                    length -= len(chunk)
            self.answer(201)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.mode == "https":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    write_port(args.port_file, server.server_address[1])
    server.serve_forever()


def run_silent(args):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def swallow(connection):
        with connection:
            while connection.recv(65536):
                pass

    write_port(args.port_file, listener.getsockname()[1])
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=swallow, args=(connection,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["ftp", "ftp-tls", "ftp-cut", "ftps-implicit", "sftp",
                                         "http", "https", "http-silent"])
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--user", default="uploader")
    parser.add_argument("--password", default="")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--host-key")
    parser.add_argument("--record")
    parser.add_argument("--status", type=int, default=201)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    stop_on_term()
    os.makedirs(args.root, exist_ok=True)
    runners = {"ftp": run_pyftpdlib, "ftp-tls": run_pyftpdlib, "ftp-cut": run_pyftpdlib,
               "ftps-implicit": run_proftpd, "sftp": run_sftp, "http": run_http,
               "https": run_http, "http-silent": run_silent}
    runners[args.mode](args)


if __name__ == "__main__":
    sys.exit(main())
