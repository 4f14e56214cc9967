#!/usr/bin/env python3
"""The clients of faults-test.sh and bench/load: searching clients and connections opened
and dropped, against an index's query port, until a stop file appears.

Each of --searchers threads logs in as --user and searches on its connection (a new one
after every ten searches, or after a failure), each search a word that every file holds
and the word of one file; a search is answered when its FoundDocuments comes without an
Error. Meanwhile --drops connections, one every --drop-interval seconds (all of them, also
after the stop file has appeared), are opened and dropped at the points a client may vanish: before the greeting, halfway through it, after
it, halfway through a document's header, and with a request unread. The port is read
anew from --port-file for every connection, since a relaunched indexer may listen on
another one.

The time spans of --down-file ("START END" a line, seconds since the epoch) are those in
which the indexer was meant to be unreachable; a failure that overlaps none of them is a
fault. At the end it prints one line of figures (and, with --latencies FILE, each answered
search's seconds a line) and ends with status 1 on any fault, 0 otherwise.

usage: faults-load.py --port-file FILE --user NAME --password-stdin --stop-file FILE
                      [--searchers N] [--drops N] [--drop-interval S] [--down-file FILE]
                      [--word WORD] [--file-word-format FORMAT --file-count N]
                      [--latencies FILE]
"""
import argparse
import importlib.util
import os
import random
import socket
import sys
import threading
import time
import types

# Loaded from its file (its name is no module name); no bytecode is left in the source tree.
sys.dont_write_bytecode = True
_here = os.path.dirname(os.path.abspath(__file__))
# The session of search-client.py, for the login and the tagged requests, and the framing
# of doc-client.py that it loads.
_spec = importlib.util.spec_from_file_location("search_client",
                                               os.path.join(_here, "search-client.py"))
_sc = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_sc)
Session, dc = _sc.Session, _sc.dc
element, value = dc.element, dc.value


class Results:
    def __init__(self):
        self.lock = threading.Lock()
        self.answered = 0
        self.failures = []  # (start, end, what)
        self.latencies = []
        self.drops = 0

    def answer(self, seconds):
        with self.lock:
            self.answered += 1
            self.latencies.append(seconds)

    def fail(self, start, what):
        with self.lock:
            self.failures.append((start, time.time(), what))


def current_port(args):
    with open(args.port_file) as f:
        return int(f.read().strip())


def stopping(args):
    return os.path.exists(args.stop_file)


def search_request(tag, words):
    queries = [element("Query", element("String", text=w), element("Fields", text=-1),
                       element("SearchOperator", text=0)) for w in words]
    return element("Search", element("Tag", text=tag), *queries,
                   element("MaxResults", text=50), element("OrOperator", text="true"))


def searcher(args, number, results):
    rng = random.Random(number)
    while not stopping(args):
        start = time.time()
        session = None
        try:
            options = types.SimpleNamespace(port=current_port(args), timeout=30,
                                            salt=dc.DEFAULT_SALT)
            session = Session(options, f"searcher {number}", args.user, args.password)
            for _ in range(10):
                if stopping(args):
                    break
                words = [args.word]
                if args.file_count:
                    words.append(args.file_word_format % rng.randrange(args.file_count))
                start = time.time()
                tag = session.next_tag()
                session.send(search_request(tag, words))
                reply = session.expect(tag, "FoundDocuments")
                if reply.find("Error") is not None:
                    results.fail(start, f"searcher {number}: Error {value(reply, 'Error')}")
                    break
                results.answer(time.time() - start)
        except (OSError, EOFError, ValueError, dc.Mismatch) as e:
            results.fail(start, f"searcher {number}: {type(e).__name__}: {e}")
            time.sleep(0.2)
        finally:
            if session is not None:
                session.close()


def drop_one(args, kind):
    """One connection opened and dropped at the point KIND says."""
    sock = socket.create_connection(("127.0.0.1", current_port(args)), timeout=30)
    try:
        if kind == 1:
            sock.sendall(b"Hello Kes")
        elif kind >= 2:
            conn = dc.Connection.__new__(dc.Connection)
            conn.name, conn.sock, conn.buffer = "drop", sock, b""
            conn.send_method, conn.received_methods = 0, set()
            conn.greet("Hello Kestrun", "Welcome to Kestrun", "4.2")
            if kind == 3:
                sock.sendall(b"KSXML 1 0 4")
            elif kind == 4:
                conn.send(element("KestrunQuery", element("GetIndexInfo",
                                                          element("Tag", text=1))))
    finally:
        sock.close()


def dropper(args, results):
    # All of them, also after the stop file: the count is part of what a run promises.
    for n in range(args.drops):
        start = time.time()
        with results.lock:
            results.drops += 1
        try:
            drop_one(args, n % 5)
        except (OSError, EOFError, ValueError, dc.Mismatch) as e:
            results.fail(start, f"dropped connection {n}: {type(e).__name__}: {e}")
        time.sleep(args.drop_interval)


def down_spans(path):
    spans = []
    if path and os.path.exists(path):
        with open(path) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2:
                    spans.append((float(fields[0]), float(fields[1])))
    return spans


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-stdin", action="store_true", required=True)
    parser.add_argument("--stop-file", required=True)
    parser.add_argument("--searchers", type=int, default=20)
    parser.add_argument("--drops", type=int, default=200)
    parser.add_argument("--drop-interval", type=float, default=0.2)
    parser.add_argument("--down-file")
    parser.add_argument("--word", default="lantern")
    parser.add_argument("--file-word-format", default="w%dq")
    parser.add_argument("--file-count", type=int, default=0)
    parser.add_argument("--latencies")
    args = parser.parse_args()
    args.password = sys.stdin.readline().rstrip("\n")

    results = Results()
    threads = [threading.Thread(target=searcher, args=(args, n, results), daemon=True)
               for n in range(args.searchers)]
    threads.append(threading.Thread(target=dropper, args=(args, results), daemon=True))
    for t in threads:
        t.start()
    for t in threads:
        # A reply is awaited 30 s at most, so every thread ends soon after the stop file.
        t.join()

    spans = down_spans(args.down_file)
    faults = [f for f in results.failures
              if not any(f[0] <= end and f[1] >= start for start, end in spans)]
    excused = len(results.failures) - len(faults)
    lat = sorted(results.latencies)

    def percentile(p):
        return lat[min(len(lat) - 1, int(len(lat) * p))] if lat else 0.0

    print(f"answered {results.answered} failed {len(faults)} excused {excused} "
          f"dropped {results.drops} p50 {percentile(0.5):.4f} p99 {percentile(0.99):.4f}")
    if args.latencies:
        with open(args.latencies, "w") as f:
            f.writelines(f"{s:.6f}\n" for s in results.latencies)
    for start, end, what in faults[:10]:
        print(f"faults-load: {start:.3f}-{end:.3f}: {what}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
