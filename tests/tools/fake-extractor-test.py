#!/usr/bin/env python3
"""The fake extractor (fake-extractor.py) as the indexer's link tests rely on it.

Each case launches it as the indexer does (a parameters file, an empty result file, a
number), reads the port once the result file holds two bytes, greets, sends commands and
checks the answers, the shared-memory segments' UTF-16 text and the record file. A case
fails with its name and what differed; every wait is bounded.

usage: fake-extractor-test.py [FAKE-EXTRACTOR]
"""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "fake-extractor.py")
SECONDS = 10


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def send_message(connection, text):
    data = text.encode("utf-8")
    connection.sendall(b"KSXML 1 0 %d %d\n" % (len(data), len(data)) + data)


def command(path):
    return "<ExtractorCommand><Extract><Path>%s</Path></Extract></ExtractorCommand>\n" % (
        path.replace("&", "&amp;").replace("<", "&lt;"))


class Launch:
    """One process of the fake, with its hand-over files."""

    def __init__(self, work, number, env):
        self.params = os.path.join(work, "params-%d-%d" % (number, time.monotonic_ns()))
        self.result = self.params.replace("params", "result")
        with open(self.params, "w", encoding="utf-8") as out:
            out.write("%s\n%d\n1\n" % (work, number))
        open(self.result, "wb").close()
        self.process = subprocess.Popen([FAKE, self.params, self.result, str(number)], env=env)
        self.connection = None
        self.reader = None

    def port(self, seconds=SECONDS):
        """The port once written, or None when the process ended or the wait ran out."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with open(self.result, "rb") as result:
                data = result.read()
            if len(data) == 2:
                return struct.unpack("=H", data)[0]
            if self.process.poll() is not None:
                return None
            time.sleep(0.05)
        return None

    def connect(self, greeting="Hello Kestrun FileExtractor"):
        port = self.port()
        check(port is not None, "no port written")
        self.connection = socket.create_connection(("127.0.0.1", port), timeout=SECONDS)
        self.reader = self.connection.makefile("rb")
        self.connection.sendall((greeting + "\n").encode())
        return self.reader.readline().decode(), self.reader.readline().decode()

    def answer(self):
        """The next message's document as an element, or the line when it is no header,
        or None at the end of the stream."""
        line = self.reader.readline()
        if not line:
            return None
        fields = line.decode("utf-8", "replace").rstrip("\n").split(" ")
        if len(fields) != 5 or fields[0] != "KSXML":
            return line.decode("utf-8", "replace")
        body = self.reader.read(int(fields[3]))
        check(body.endswith(b"\n"), "a document not ended by one line feed")
        return ElementTree.fromstring(body.decode("utf-8"))

    def status(self):
        try:
            return self.process.wait(SECONDS)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.connection is not None:
            self.connection.close()
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def take_segment(name, size):
    """The segment's bytes, removed as the indexer removes it; checks its mode."""
    path = "/dev/shm" + name
    mode = os.stat(path).st_mode & 0o777
    check(mode == 0o600, "segment %s has mode %o" % (name, mode))
    with open(path, "rb") as segment:
        data = segment.read()
    os.unlink(path)
    check(len(data) == size, "segment %s holds %d bytes, ContentSharedMemSize %d" % (
        name, len(data), size))
    return data


def text_of(content):
    """The text that a FileContent carries, its segment removed."""
    name = content.findtext("ContentSharedMem")
    if name is None:
        check(content.find("ContentSharedMemSize") is None, "a size without a segment")
        return None
    size = int(content.findtext("ContentSharedMemSize"))
    encoding = "utf-16-le" if sys.byteorder == "little" else "utf-16-be"
    return take_segment(name, size).decode(encoding)


def records(path):
    try:
        with open(path, encoding="utf-8") as lines:
            return lines.read().splitlines()
    except FileNotFoundError:
        return []


class Case:
    def __init__(self, work):
        self.work = work
        self.record = os.path.join(work, "record")
        self.state = os.path.join(work, "state")
        self.launches = []

    def env(self, mode=""):
        env = dict(os.environ)
        env.update(FAKE_EXTRACTOR_RECORD=self.record, FAKE_EXTRACTOR_STATE=self.state,
                   FAKE_EXTRACTOR_MODE=mode)
        return env

    def launch(self, number=1, mode=""):
        launch = Launch(self.work, number, self.env(mode))
        self.launches.append(launch)
        return launch

    def file(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def served(self, launch, path, text, will_exit=None):
        send_message(launch.connection, command(path))
        root = launch.answer()
        check(isinstance(root, ElementTree.Element) and root.tag == "ExtractorResult",
              "no ExtractorResult for %s: %r" % (path, root))
        content = root.find("FileContent")
        check(content is not None, "no FileContent")
        check(content.findtext("Path") == path, "Path %r" % content.findtext("Path"))
        check(content.findtext("ExtractDuration") == "1", "ExtractDuration")
        check(root.findtext("ExtractorWillExit") == will_exit,
              "ExtractorWillExit %r" % root.findtext("ExtractorWillExit"))
        got = text_of(content)
        check(got == text, "text %r, not %r" % (got, text))
        return content.findtext("ContentSharedMem")

    def finish(self):
        for launch in self.launches:
            launch.stop()
        prefix = "ks-%d-%d-" % (os.getuid(), os.getpid())
        for launch in self.launches:
            left = [n for n in os.listdir("/dev/shm")
                    if n.startswith("%s%d-" % (prefix, launch.process.pid))]
            for name in left:
                os.unlink("/dev/shm/" + name)
            check(not left, "segments left: %s" % left)


def served_and_crash_once(case):
    text = "héllo wörld € \U0001F600 <&>\nsecond line\n"
    served = case.file("served & <odd>.txt", text.encode("utf-8"))
    crashing = case.file("crash.txt", b"FAKE:crash-once\nbody words\n")
    first = case.launch(2)
    check(first.connect() == ("Welcome to Kestrun FileExtractor\n", "1.0\n"), "greeting")
    name = case.served(first, served, text)
    pid = first.process.pid
    check(name == "/ks-%d-%d-%d-2-1" % (os.getuid(), os.getpid(), pid), "segment name %s" % name)
    send_message(first.connection, command(crashing))
    check(first.answer() is None, "an answer to a crash-once file's first command")
    check(first.status() == 1, "crash status %r" % first.process.returncode)
    # The crash leaves the segment of an answer it never sent, for the indexer to remove.
    unsent = "ks-%d-%d-%d-2-2" % (os.getuid(), os.getpid(), pid)
    check(os.path.exists("/dev/shm/" + unsent), "no unsent segment after the crash")
    os.unlink("/dev/shm/" + unsent)
    second = case.launch(2)
    second.connect()
    case.served(second, crashing, "FAKE:crash-once\nbody words\n")
    second.connection.shutdown(socket.SHUT_WR)
    check(second.answer() is None, "the connection stays after the indexer closed")
    check(second.status() == 0, "status after eof %r" % second.process.returncode)
    want = ["launch 2 %d" % pid, "extract 2 " + served, "answer 2 " + served,
            "extract 2 " + crashing, "launch 2 %d" % second.process.pid,
            "extract 2 " + crashing, "answer 2 " + crashing, "eof 2"]
    check(records(case.record) == want, "records %r" % records(case.record))


def per_file_behaviours(case):
    junk = case.file("junk", b"FAKE:junk\n")
    empty = case.file("empty", b"")
    latin1 = case.file("latin1", b"caf\xe9\n")
    exiting = case.file("willexit", b"FAKE:willexit\nrest\n")
    launch = case.launch(1)
    launch.connect()
    send_message(launch.connection, command(junk))
    check(launch.answer() == "this is no result\n", "junk line")
    case.served(launch, os.path.join(case.work, "missing"), None)
    case.served(launch, empty, None)
    case.served(launch, latin1, "caf\ufffd\n")
    send_message(launch.connection, "<Other/>\n")
    root = launch.answer()
    check(root.findtext("FileContent/Path") == "", "a message that is no command")
    case.served(launch, exiting, "FAKE:willexit\nrest\n", will_exit="fake: will exit")
    check(launch.answer() is None, "still connected after ExtractorWillExit")
    check(launch.status() == 0, "status after ExtractorWillExit")
    hanging = case.file("hang", b"FAKE:hang\n")
    other = case.launch(1)
    other.connect()
    send_message(other.connection, command(hanging))
    other.connection.settimeout(1)
    try:
        other.answer()
        raise Failure("an answer to a hanging file")
    except socket.timeout:
        pass
    check(other.process.poll() is None, "a hanging fake ended")


def exit_every(case):
    path = case.file("a.txt", b"words\n")
    launch = case.launch(3, "exit-every=2")
    launch.connect()
    case.served(launch, path, "words\n")
    case.served(launch, path, "words\n", will_exit="fake: 2 files done")
    check(launch.answer() is None, "still connected after the second file")
    check(launch.status() == 0, "status after exit-every")


def launch_modes(case):
    # (mode, what the launch shows: "exit" with its status, "no-port", or "refused"
    # connections before a normal session, or "greeting" lines)
    table = [
        ("exit-early", ("exit", 3)),
        ("silent-port", ("no-port",)),
        ("no-listen", ("refused-for-ever",)),
        ("listen-after=1", ("refused-then-served",)),
        ("answer=Nope,version=0.9", ("greeting", "Nope\n", "0.9\n")),
    ]
    for mode, expected in table:
        launch = case.launch(1, mode)
        kind = expected[0]
        if kind == "exit":
            check(launch.status() == expected[1], "%s: status %r" % (mode, launch.process.returncode))
            check(launch.port(0.1) is None, "%s: a port written" % mode)
        elif kind == "no-port":
            check(launch.port(1) is None, "%s: a port written" % mode)
            check(launch.process.poll() is None, "%s: ended" % mode)
        elif kind.startswith("refused"):
            port = launch.port()
            check(port is not None, "%s: no port" % mode)
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                raise Failure("%s: connected at once" % mode)
            except ConnectionRefusedError:
                pass
            if kind == "refused-then-served":
                time.sleep(1.5)
                launch.connect()
                case.served(launch, case.file("x", b"x"), "x")
            else:
                time.sleep(1.5)
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    raise Failure("%s: connected later" % mode)
                except ConnectionRefusedError:
                    pass
        else:
            check(launch.connect() == expected[1:], "%s: greeting" % mode)
        launch.stop()
    # The word applies to the first launch of each number only.
    first = case.launch(4, "first-launch-only=exit-early")
    check(first.status() == 3, "first launch of 4 did not exit early")
    other = case.launch(5, "first-launch-only=exit-early")
    check(other.status() == 3, "first launch of 5 did not exit early")
    again = case.launch(4, "first-launch-only=exit-early")
    check(again.connect() == ("Welcome to Kestrun FileExtractor\n", "1.0\n"), "second launch")
    # A wrong greeting closes, status 3.
    wrong = case.launch(6)
    wrong.connect(greeting="Hello somebody")
    check(wrong.reader.readline() == b"", "answered a wrong greeting")
    check(wrong.status() == 3, "status after a wrong greeting")


def main():
    failures = 0
    for case_function in (served_and_crash_once, per_file_behaviours, exit_every, launch_modes):
        work = tempfile.mkdtemp(prefix="fake-extractor-test-")
        case = Case(work)
        try:
            case_function(case)
            case.finish()
        except (Failure, OSError) as error:
            failures += 1
            print("fake-extractor-test: %s: %s" % (case_function.__name__, error), file=sys.stderr)
            try:
                case.finish()
            except Failure:
                pass
        finally:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
