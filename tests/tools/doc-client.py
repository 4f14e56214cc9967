#!/usr/bin/env python3
"""A client of the daemon's administration protocol and of an index's query protocol,
written from docs/wire-format.md alone (framing, compression, login answers, StartTLS,
the StarterAdmin batch and the KestrunAdmin commands), with the Python standard library.

It checks that StarterAdmin is refused before a login, logs in as an administrator on the
daemon's port (in the clear with compressed replies, then under TLS with the certificate
pinned to the data folder's file), finds the default index's query port through
GetSources, and logs in there too (in the clear, then under TLS).
Any reply that differs from what the documentation promises ends it with status 1 and the
document that was received.

usage: doc-client.py --port PORT --user NAME --password-stdin --data-folder FOLDER
                     [--daemon-pid PID] [--salt TEXT] [--index-wait SECONDS]
"""
import argparse
import bz2
import hashlib
import lzma
import re
import socket
import ssl
import sys
import time
import xml.etree.ElementTree as ET

DEFAULT_SALT = "SZPePp7ozE4HslM7TlQlPN6SUoD4KDE4"
MAX_HEADER_LINE = 80
MAX_DOCUMENT = 64 * 1024 * 1024
HEADER = re.compile(rb"KSXML 1 (0|[1-9][0-9]{0,19}) (0|[1-9][0-9]{0,19}) (0|[1-9][0-9]{0,19})\r?\n")
METHODS = {"none": 0, "bzip2": 1, "zstd": 2, "lzma2": 3}
CERTIFICATE_FILE = "Kestrun Starter TLS Certificate.pem"


class Mismatch(Exception):
    pass


def dump(element):
    return ET.tostring(element, encoding="unicode") if element is not None else "(nothing)"


def check(condition, what, got=None):
    if not condition:
        raise Mismatch(what + ("\n  got: " + dump(got) if got is not None else ""))


# ---- Login answers -----------------------------------------------------------------------

def stored_hash(password, salt):
    return hashlib.sha3_512(password.encode("utf-8") + salt.encode("utf-8")).hexdigest()


def login_answer(hash_text, challenge_key):
    return hashlib.sha3_512((hash_text + challenge_key).encode("ascii")).hexdigest()


def check_worked_example():
    # The example of the documentation, so that a slip in our own digest code shows as such
    # and not as a refused login.
    h = stored_hash("my password", DEFAULT_SALT)
    check(h == "a7170b2f0d12b819c0cb798d01ec8b4da205c837e069f4cd23fcd0cc777a19c1"
               "9f786cac60f0d9efb35663079aaa400a5bbe1d71f80cddf04985fbee8a0577d9",
          "the worked example's stored hash H: " + h)
    a = login_answer(h, "ASNFZ4mrze8=")
    check(a == "098366b9cdeb5af52bd93c68f908965301ad09b883b97dc5674d4ecafc1ffbf9"
               "7e5caef379e9c9024ca68151cc94233ed80dfae3d7e6aadf75a0e037b0b934e3",
          "the worked example's answer A: " + a)


# ---- XML documents -----------------------------------------------------------------------

def element(tag, *children, text=None):
    e = ET.Element(tag)
    if text is not None:
        e.text = str(text)
    e.extend(children)
    return e


def value(parent, path):
    """The text of the element at path ('' for an empty element), None when absent."""
    e = parent.find(path)
    if e is None:
        return None
    return e.text or ""


def child_names(e):
    return [c.tag for c in e]


# ---- One connection ------------------------------------------------------------------------

class Connection:
    def __init__(self, name, port, timeout):
        self.name = name
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        self.send_method = 0
        self.received_methods = set()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise Mismatch(f"{self.name}: the peer closed the connection")
        self.buffer += data

    def read_line(self, limit):
        while b"\n" not in self.buffer:
            check(len(self.buffer) < limit, f"{self.name}: a line longer than {limit} bytes: "
                  f"{self.buffer[:limit]!r}")
            self._fill()
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line + b"\n"

    def read_exactly(self, count):
        while len(self.buffer) < count:
            self._fill()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def greet(self, hello, welcome, version):
        self.sock.sendall(hello.encode("ascii") + b"\n")
        got = [self.read_line(256).decode("utf-8", "replace") for _ in range(2)]
        check(got == [welcome + "\n", version + "\n"],
              f"{self.name}: greeting answered {got!r}, not {[welcome, version]!r}")

    def send(self, root):
        document = ET.tostring(root, encoding="unicode").encode("utf-8") + b"\n"
        # Compressed even when that makes a small document larger: a receiver takes any
        # method, and the servers' decoders are what this exercises.
        if self.send_method == 1:
            body = bz2.compress(document, 9)
        elif self.send_method == 3:
            body = lzma.compress(document, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64)
        else:
            body = document
        self.sock.sendall(f"KSXML 1 {self.send_method} {len(body)} {len(document)}\n"
                          .encode("ascii") + body)

    def receive(self):
        line = self.read_line(MAX_HEADER_LINE)
        m = HEADER.fullmatch(line)
        check(m is not None, f"{self.name}: not a header line: {line!r}")
        method, length, decoded = (int(g) for g in m.groups())
        check(length <= MAX_DOCUMENT and decoded <= MAX_DOCUMENT,
              f"{self.name}: header announces too much: {line!r}")
        body = self.read_exactly(length)
        if method == 0:
            check(length == decoded, f"{self.name}: method 0 with two lengths: {line!r}")
            document = body
        elif method == 1:
            document = bz2.decompress(body)
        elif method == 3:
            document = lzma.decompress(body, format=lzma.FORMAT_XZ)
        else:
            raise Mismatch(f"{self.name}: a reply in method {method}, which this client "
                           f"never asked for: {line!r}")
        check(len(document) == decoded,
              f"{self.name}: decoded {len(document)} bytes, header said {decoded}")
        self.received_methods.add(method)
        try:
            return ET.fromstring(document.decode("utf-8"))
        except (ET.ParseError, UnicodeDecodeError) as e:
            raise Mismatch(f"{self.name}: malformed reply ({e}): {document[:400]!r}")

    def request(self, root, reply_tag):
        self.send(root)
        reply = self.receive()
        check(reply.tag == reply_tag, f"{self.name}: {root.tag} answered with {reply.tag}, "
              f"not {reply_tag}", reply)
        return reply

    def enable_compression(self, method_name):
        self.send(element("EnableCompression", element("Method", text=method_name)))

    def start_tls(self, pinned_der):
        reply = self.request(element("StartTLS"), "StartingTLS")
        check(value(reply, ".") == "true", f"{self.name}: StartTLS refused", reply)
        check(self.buffer == b"", f"{self.name}: bytes after StartingTLS in the clear: "
              f"{self.buffer!r}")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.check_hostname = False
        # The certificate is self-signed; it is pinned below instead of verified.
        context.verify_mode = ssl.CERT_NONE
        self.sock = context.wrap_socket(self.sock)
        der = self.sock.getpeercert(binary_form=True)
        check(der == pinned_der, f"{self.name}: the TLS certificate is not the one of the "
              f"data folder's {CERTIFICATE_FILE!r}")
        return self.sock.version()


# ---- The daemon's port ---------------------------------------------------------------------

PUBLIC_INFO_ORDER = ["ID", "ProductType", "SoftwareVersion", "SoftwareBuildNumber", "Name",
                     "LoginType", "AllowPasswordChange", "SupportsSHA3Passwords", "ChallengeKey"]


def check_challenge(name, key):
    check(key is not None and re.fullmatch(r"[A-Za-z0-9+/]{11}=", key) is not None,
          f"{name}: ChallengeKey {key!r} is not the Base64 of 8 bytes")


def daemon_login(conn, user, hash_text):
    infos = conn.request(element("GetPublicInfos"), "GetPublicInfosResult")
    names = child_names(infos)
    check(names == [n for n in PUBLIC_INFO_ORDER if n in names] and
          all(n in names for n in PUBLIC_INFO_ORDER if n != "AllowPasswordChange"),
          f"{conn.name}: GetPublicInfosResult children {names}", infos)
    check(value(infos, "ProductType") == "1", f"{conn.name}: ProductType", infos)
    check(value(infos, "LoginType") == "2", f"{conn.name}: LoginType with a user defined", infos)
    check(value(infos, "SupportsSHA3Passwords") == "true", f"{conn.name}: SHA3 support", infos)
    key = value(infos, "ChallengeKey")
    check_challenge(conn.name, key)
    result = conn.request(element(
        "Login", element("User", text=user),
        element("PasswordHash", text=login_answer(hash_text, key)),
        element("Admin", text="true"),
        element("AdminClientSupportsSHA3Passwords", text="true")), "LoginResult")
    check([value(result, n) for n in ("Logged", "Admin", "Error")] == ["true", "true", "0"],
          f"{conn.name}: administrator login", result)
    return infos


def starter_admin(conn, *commands):
    reply = conn.request(element("StarterAdmin", *commands), "StarterAdminResult")
    results = list(reply)
    check(len(results) == len(commands) and all(r.tag == "Result" for r in results),
          f"{conn.name}: {len(commands)} sub-commands, not as many Results", reply)
    return results


def get_settings(conn, tag):
    (result,) = starter_admin(conn, element("GetStarterSettings", element("Tag", text=tag)))
    check(child_names(result) == ["Tag", "Settings"] and value(result, "Tag") == str(tag),
          f"{conn.name}: GetStarterSettings Result", result)
    return result.find("Settings")


def check_settings(conn, settings, args, user, hash_text, index):
    check(value(settings, "StarterSettingsVersion") == "1", f"{conn.name}: settings version",
          settings)
    check(value(settings, "StarterCurrentPort") == str(args.port),
          f"{conn.name}: StarterCurrentPort is not the port connected to", settings)
    if args.daemon_pid:
        check(value(settings, "StarterPID") == str(args.daemon_pid),
              f"{conn.name}: StarterPID is not the daemon's", settings)
    users = [u for u in settings.findall("Users/User") if value(u, "Name") == user]
    check(len(users) == 1 and value(users[0], "Admin") == "true",
          f"{conn.name}: no administrator {user!r} in the settings", settings)
    # A connection from this machine is sent the secrets, the stored hash among them.
    check(value(users[0], "PasswordHashSHA3_512") == hash_text,
          f"{conn.name}: the stored hash is not the one computed from the password", users[0])
    sources = [s for s in settings.findall("Sources/Source") if value(s, "ID") == index["id"]]
    check(len(sources) == 1 and value(sources[0], "Port") == index["port"],
          f"{conn.name}: the settings' Source does not record the query port {index['port']}",
          settings)


def wait_for_index(conn, deadline):
    """The default index's ID and query port, once GetSources shows it running."""
    while True:
        reply = conn.request(element("GetSources"), "GetSourcesResult")
        check(reply.find("NotLoggedIn") is None, f"{conn.name}: GetSources not logged in", reply)
        sources = reply.findall("Source")
        check(len(sources) == 1, f"{conn.name}: one index expected in GetSources", reply)
        s = sources[0]
        check(value(s, "SourceKind") == "1", f"{conn.name}: SourceKind", reply)
        if value(s, "SourceRunning") == "true" and value(s, "SourcePort") not in (None, "", "0"):
            return {"id": value(s, "SourceID"), "port": value(s, "SourcePort")}
        check(time.monotonic() < deadline, f"{conn.name}: the index did not start in time", reply)
        time.sleep(0.2)


def daemon_sessions(args, hash_text, pinned_der, certificate_pem):
    # In the clear, replies compressed with bzip2, our own requests sent with lzma2.
    conn = Connection("daemon", args.port, args.timeout)
    try:
        conn.greet("Hello Kestrun Starter", "Welcome to Kestrun Starter", "3.2")
        conn.enable_compression("bzip2")
        conn.send_method = METHODS["lzma2"]
        reply = conn.request(element("GetSources"), "GetSourcesResult")
        check(child_names(reply) == ["NotLoggedIn"], f"{conn.name}: GetSources before a login",
              reply)
        # Without the administrator login a batch is answered NotLoggedIn alone and nothing
        # of it runs: were the Quit carried out, the login below would find no daemon.
        reply = conn.request(element("StarterAdmin", element("Quit"),
                                     element("GetStarterSettings", element("Tag", text=6))),
                             "StarterAdminResult")
        check(child_names(reply) == ["NotLoggedIn"] and len(reply[0]) == 0 and
              not (reply[0].text or "").strip(),
              f"{conn.name}: StarterAdmin before a login", reply)
        daemon_login(conn, args.user, hash_text)
        index = wait_for_index(conn, time.monotonic() + args.index_wait)
        settings = get_settings(conn, 7)
        check_settings(conn, settings, args, args.user, hash_text, index)
        check(value(settings, "TLSCertificateData").strip() == certificate_pem.strip(),
              f"{conn.name}: TLSCertificateData is not the data folder's certificate")
        # A sub-command this daemon does not know gets a Result with only its Tag.
        results = starter_admin(conn, element("CheckPath", element("Path", text="/"),
                                              element("Tag", text=8)),
                                element("NoSuchCommand", element("Tag", text=9)))
        check(value(results[0], "Tag") == "8" and value(results[0], "PathIsFolder") == "true"
              and len(results[0]) == 10, f"{conn.name}: CheckPath /", results[0])
        check(child_names(results[1]) == ["Tag"] and value(results[1], "Tag") == "9",
              f"{conn.name}: unknown sub-command", results[1])
        check(1 in conn.received_methods, f"{conn.name}: no reply came compressed with bzip2 "
              f"(methods seen {sorted(conn.received_methods)})")
        print(f"daemon port {args.port}: greeting, public information, administrator login, "
              f"GetSources, GetStarterSettings, CheckPath (replies in methods "
              f"{sorted(conn.received_methods)})")
    finally:
        conn.close()

    # Under TLS. The administrator login is one connection's at a time, and how soon the
    # daemon gives up that of the connection just closed is not promised: a 3003 is tried
    # again for a while.
    deadline = time.monotonic() + 10
    while True:
        conn = Connection("daemon TLS", args.port, args.timeout)
        try:
            conn.greet("Hello Kestrun Starter", "Welcome to Kestrun Starter", "3.2")
            version = conn.start_tls(pinned_der)
            try:
                daemon_login(conn, args.user, hash_text)
            except Mismatch as e:
                if "<Error>3003</Error>" in str(e) and time.monotonic() < deadline:
                    print(f"{conn.name}: administrator login still held (3003), trying again")
                    conn.close()
                    time.sleep(0.2)
                    continue
                raise
            settings = get_settings(conn, 1)
            check_settings(conn, settings, args, args.user, hash_text, index)
            check(value(settings, "TLSPrivateKeyData") not in (None, ""),
                  f"{conn.name}: no private key sent under TLS", settings)
            print(f"daemon port {args.port} under {version}: administrator login, "
                  f"GetStarterSettings")
        finally:
            conn.close()
        return index


# ---- The index's query port ------------------------------------------------------------------

def query(conn, request, reply_tag, tag):
    request.insert(0, element("Tag", text=tag))
    reply = conn.request(element("KestrunQuery", request), "KestrunQueryResult")
    check(len(reply) == 1 and reply[0].tag == reply_tag and len(reply[0]) > 0 and
          reply[0][0].tag == "Tag" and value(reply[0], "Tag") == str(tag),
          f"{conn.name}: {request.tag} answered without one {reply_tag} of Tag {tag}", reply)
    return reply[0]


def index_admin(conn, command, tag, item):
    command.append(element("Tag", text=tag))
    reply = conn.request(element("KestrunAdmin", command), "KestrunAdminResult")
    result = reply.find("Result")
    check(len(reply) == 1 and result is not None and
          child_names(result) == ["Tag", "Success", item] and
          value(result, "Tag") == str(tag) and value(result, "Success") == "true",
          f"{conn.name}: {command.tag} Result", reply)
    return result.find(item)


def query_session(args, hash_text, index, pinned_der, tls):
    conn = Connection("query TLS" if tls else "query", int(index["port"]), args.timeout)
    try:
        conn.greet("Hello Kestrun", "Welcome to Kestrun", "4.2")
        # The indexer serves the server's certificate, the one the daemon serves.
        version = conn.start_tls(pinned_der) if tls else "the clear"
        if not tls:
            conn.enable_compression("lzma2")
            conn.send_method = METHODS["bzip2"]
        info = query(conn, element("GetIndexInfo"), "IndexInfo", 1)
        check(value(info, "ID") == index["id"], f"{conn.name}: IndexInfo ID", info)
        check(value(info, "PathType") == "posix", f"{conn.name}: PathType", info)
        check(value(info, "LoginType") == "2", f"{conn.name}: LoginType", info)
        key = value(info, "ChallengeKey")
        check_challenge(conn.name, key)
        # Without an administrator login a command is refused, and answered all the same.
        reply = conn.request(element("KestrunAdmin", element("GetIndexStatus",
                                                             element("Tag", text=5))),
                             "KestrunAdminResult")
        check(dump(reply) == "<KestrunAdminResult><Result><Tag>5</Tag><Success>false</Success>"
              "</Result></KestrunAdminResult>", f"{conn.name}: GetIndexStatus before a login",
              reply)
        result = query(conn, element("Login", element("User", text=args.user),
                                     element("PasswordHash", text=login_answer(hash_text, key)),
                                     element("Admin", text="true")), "LoginResult", 2)
        check([value(result, n) for n in ("Logged", "Admin", "AdminMajorVersion",
                                          "AdminMinorVersion", "Error")] ==
              ["true", "true", "1", "0", "0"], f"{conn.name}: administrator login", result)
        status = index_admin(conn, element("GetIndexStatus"), 3, "IndexStatus")
        check(len(status) > 0, f"{conn.name}: an empty IndexStatus", status)
        settings = index_admin(conn, element("GetSettings"), 4, "IndexSettings")
        check(settings.find("IndexedLocations") is not None,
              f"{conn.name}: IndexSettings without IndexedLocations", settings)
        if not tls:
            check(3 in conn.received_methods, f"{conn.name}: no reply came compressed with "
                  f"lzma2 (methods seen {sorted(conn.received_methods)})")
        print(f"query port {index['port']} in {version}: greeting, IndexInfo, administrator "
              f"login, GetIndexStatus ({', '.join(child_names(status))}), GetSettings")
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-stdin", action="store_true", required=True)
    parser.add_argument("--data-folder", required=True)
    parser.add_argument("--daemon-pid", type=int)
    parser.add_argument("--salt", default=DEFAULT_SALT)
    parser.add_argument("--index-wait", type=float, default=60)
    parser.add_argument("--timeout", type=float, default=30)
    args = parser.parse_args()
    password = sys.stdin.readline().rstrip("\n")
    try:
        check_worked_example()
        with open(f"{args.data_folder}/{CERTIFICATE_FILE}") as f:
            certificate_pem = f.read()
        pinned_der = ssl.PEM_cert_to_DER_cert(certificate_pem)
        hash_text = stored_hash(password, args.salt)
        index = daemon_sessions(args, hash_text, pinned_der, certificate_pem)
        query_session(args, hash_text, index, pinned_der, tls=False)
        query_session(args, hash_text, index, pinned_der, tls=True)
    except Mismatch as e:
        print(f"doc-client: {e}", file=sys.stderr)
        return 1
    except (OSError, EOFError, lzma.LZMAError, ValueError) as e:
        print(f"doc-client: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    print("doc-client: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
