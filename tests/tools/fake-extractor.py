#!/usr/bin/env python3
"""A scripted stand-in for KSFileExtractor, started by the indexer's own launch code.

Command line as the real program's: PARAMETERS-FILE RESULT-FILE NUMBER. It reads the three
parameters lines, listens on 127.0.0.1, writes its port into the result file (two bytes in
this machine's order, one write), answers the greeting and then serves one ExtractorCommand
message after the other until the indexer closes the connection.

What happens to a file is told by the file's first line:
  FAKE:hang        never answer (sleep until killed)
  FAKE:crash       exit 1 without answering, leaving a segment it never named (as an
                   extractor killed in the middle of its answer does)
  FAKE:crash-once  the first time for that path: the same; later: served
  FAKE:junk        send the line "this is no result" instead of a result
  FAKE:willexit    served with ExtractorWillExit, then close and exit
Any other file is served: its whole content, decoded as UTF-8 (errors replaced), goes as
UTF-16 in this machine's order into a new shared-memory segment
/ks-<uid>-<indexer pid>-<pid>-<number>-<counter> (mode 0600, created exclusively) named in the
FileContent. A file that cannot be read is served without a segment, and so is an empty one.

Environment:
  FAKE_EXTRACTOR_RECORD=FILE  one line appended per event: "launch <number> <pid>",
                              "extract <number> <path>" (a command read), "answer <number>
                              <path>" (a result sent), "eof <number>" (the indexer closed).
  FAKE_EXTRACTOR_MODE=words   comma-separated, for the whole launch:
      exit-early              exit (status 3) before writing the port
      silent-port             never write the port (sleep until killed)
      listen-after=S          write the port of a bound socket, listen only after S seconds
                              (connections are refused until then)
      no-listen               write the port of a bound socket, never listen
      answer=TEXT             the greeting's answer line
      version=V               the version line (default 1.0)
      exit-every=K            every K-th result carries ExtractorWillExit "fake: K files
                              done"; then close and exit
      first-launch-only=WORD  WORD (one of the above) applies to the first launch of each
                              extractor number only
  FAKE_EXTRACTOR_STATE=DIR    where the once-only markers are kept (per path and per number);
                              needed by crash-once and first-launch-only.
"""

import hashlib
import os
import socket
import struct
import sys
import time
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape

GREETING = "Hello Kestrun FileExtractor"
GREETING_ANSWER = "Welcome to Kestrun FileExtractor"
# Long enough to outlast any test, short enough that a forgotten process goes by itself.
SLEEP_SECONDS = 3600
# The real extractor gives up on the indexer after this long without a connection.
ACCEPT_SECONDS = 60


def record(line):
    path = os.environ.get("FAKE_EXTRACTOR_RECORD")
    if path:
        with open(path, "ab") as out:
            out.write((line + "\n").encode("utf-8", "surrogateescape"))


def message(text):
    data = (text + "\n").encode("utf-8")
    return b"KSXML 1 0 %d %d\n" % (len(data), len(data)) + data


def parse_words(text):
    options = {}
    for word in (w for w in text.split(",") if w):
        name, _, value = word.partition("=")
        options[name] = value
    return options


def marker(kind, key):
    """True when the marker kind/key did not exist yet (and now does): a first time."""
    state = os.environ.get("FAKE_EXTRACTOR_STATE")
    if not state:
        return True
    os.makedirs(state, exist_ok=True)
    name = kind + "-" + hashlib.sha1(key.encode("utf-8", "surrogateescape")).hexdigest()
    try:
        os.close(os.open(os.path.join(state, name), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
        return True
    except FileExistsError:
        return False


class Stream:
    """Lines and counted bytes from the connection."""

    def __init__(self, connection):
        self.reader = connection.makefile("rb")

    def line(self):
        data = self.reader.readline(4096)
        if not data:
            return None
        return data.rstrip(b"\r\n").decode("utf-8", "replace")

    def body(self, length):
        data = self.reader.read(length)
        return data if len(data) == length else None


class Segments:
    """The shared-memory segments of this process, named as the real extractor names them."""

    def __init__(self, number):
        self.prefix = "/ks-%d-%d-%d-%d-" % (os.getuid(), os.getppid(), os.getpid(), number)
        self.counter = 0

    def create(self, data):
        self.counter += 1
        name = self.prefix + str(self.counter)
        fd = os.open("/dev/shm" + name, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o600)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)
        return name


def command_path(body):
    """The command's Extract/Path, or "" when the message is no usable command."""
    try:
        root = ElementTree.fromstring(body.decode("utf-8"))
    except (ElementTree.ParseError, UnicodeDecodeError):
        return ""
    path = root.find("Extract/Path") if root.tag == "ExtractorCommand" else None
    return (path.text or "") if path is not None else ""


def first_line(data):
    return data.split(b"\n", 1)[0].rstrip(b"\r").decode("utf-8", "replace")


def file_content(path, segments):
    """The FileContent element of a served file."""
    parts = ["<FileContent><Path>%s</Path>" % escape(path)]
    data = None
    try:
        with open(path, "rb") as source:
            data = source.read()
    except OSError:
        pass
    if data:
        encoding = "utf-16-le" if sys.byteorder == "little" else "utf-16-be"
        text = data.decode("utf-8", "replace").encode(encoding)
        parts.append("<ContentSharedMem>%s</ContentSharedMem>" % segments.create(text))
        parts.append("<ContentSharedMemSize>%d</ContentSharedMemSize>" % len(text))
    parts.append("<ExtractDuration>1</ExtractDuration></FileContent>")
    return "".join(parts)


def serve(connection, stream, number, options):
    segments = Segments(number)
    every = int(options.get("exit-every") or 0)
    served = 0
    while True:
        header = stream.line()
        if header is None:
            record("eof %d" % number)
            return
        fields = header.split(" ")
        if len(fields) != 5 or fields[0] != "KSXML" or fields[1] != "1":
            continue  # a line that is no message header is skipped
        body = stream.body(int(fields[3]))
        if body is None:
            record("eof %d" % number)
            return
        path = command_path(body)
        record("extract %d %s" % (number, path))
        try:
            with open(path, "rb") as source:
                behaviour = first_line(source.read(4096))
        except OSError:
            behaviour = ""
        if behaviour == "FAKE:hang":
            time.sleep(SLEEP_SECONDS)
            sys.exit(0)
        if behaviour == "FAKE:crash" or (behaviour == "FAKE:crash-once" and marker("crash", path)):
            segments.create("never sent".encode("utf-16-le" if sys.byteorder == "little" else "utf-16-be"))
            sys.exit(1)
        if behaviour == "FAKE:junk":
            connection.sendall(b"this is no result\n")
            continue
        served += 1
        reason = None
        if behaviour == "FAKE:willexit":
            reason = "fake: will exit"
        elif every > 0 and served % every == 0:
            reason = "fake: %d files done" % every
        result = "<ExtractorResult>" + file_content(path, segments)
        if reason is not None:
            result += "<ExtractorWillExit>%s</ExtractorWillExit>" % escape(reason)
        connection.sendall(message(result + "</ExtractorResult>"))
        record("answer %d %s" % (number, path))
        if reason is not None:
            connection.close()
            return


def main():
    if len(sys.argv) != 4:
        sys.stderr.write("fake-extractor: PARAMETERS-FILE RESULT-FILE NUMBER\n")
        sys.exit(1)
    params_path, result_path, number = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(params_path, encoding="utf-8") as params:
        lines = params.read().split("\n")
    if len(lines) < 3 or not lines[0]:
        sys.stderr.write("fake-extractor: the parameters file needs three lines\n")
        sys.exit(1)
    record("launch %d %d" % (number, os.getpid()))

    options = parse_words(os.environ.get("FAKE_EXTRACTOR_MODE", ""))
    if "first-launch-only" in options:
        word = options.pop("first-launch-only")
        if marker("launch", str(number)):
            options.update(parse_words(word))

    if "exit-early" in options:
        sys.exit(3)
    if "silent-port" in options:
        time.sleep(SLEEP_SECONDS)
        sys.exit(0)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    with open(result_path, "r+b", buffering=0) as result:
        result.write(struct.pack("=H", listener.getsockname()[1]))
    if "no-listen" in options:
        time.sleep(SLEEP_SECONDS)
        sys.exit(0)
    delay = float(options.get("listen-after") or 0)
    if delay > 0:
        time.sleep(delay)
    listener.listen(1)
    listener.settimeout(ACCEPT_SECONDS)
    try:
        connection, _ = listener.accept()
    except socket.timeout:
        sys.exit(2)
    listener.close()
    connection.settimeout(None)
    stream = Stream(connection)
    greeting = stream.line()
    if greeting is None or greeting.rstrip(" ") != GREETING:
        connection.close()
        sys.exit(3)
    answer = options.get("answer", GREETING_ANSWER)
    version = options.get("version", "1.0")
    connection.sendall(("%s\n%s\n" % (answer, version)).encode("utf-8"))
    serve(connection, stream, number, options)


if __name__ == "__main__":
    main()
