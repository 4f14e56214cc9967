#!/usr/bin/env python3
"""A scripted stand-in for the crawler program, started by the indexer's own launch code.

Arguments: the parameters file and the result file, as the indexer passes them. It reads
its parameters, listens on 127.0.0.1, writes its port into the result file (two bytes in
this machine's order), greets as told and then plays one session. What it saw goes to the file named
by FAKE_CRAWLER_RECORD, one line each: "argv <params> <result>", "params <line>" per
parameters line, "command <document text>" per message received, "eof" when the indexer
closed the connection.

FAKE_CRAWLER_MODE is a comma-separated list of words:
  answer-space    answer the greeting with a trailing space
  version=V       the version line (default 1.0)
  exit-early      end at once, without a port
  silent-port     never write a port (sleep until killed)
  silent-listen   write a port, never listen on it
  slow-listen=S   write a port at once, listen only after S seconds
  split-port      write the port's two bytes in two writes, half a second apart
  fixed           listen on the port of parameters line 1; write a wrong port to the result
  results         after the greeting, send a CrawlerResult with text between elements and
                  a document of another kind, then a line that is no header
  bye             after the greeting, send a line that is no header
  malformed       after the greeting, send a message that is no XML, then a line that is no
                  header
  cut             after the greeting, announce a message and close half-way through it
  close           after the greeting, close the connection
  linger          stay after the indexer closed the connection (sleep until killed)
Without a session word it records the commands it receives until the indexer closes.
"""

import os
import socket
import struct
import sys
import time


def record(line):
    path = os.environ.get("FAKE_CRAWLER_RECORD")
    if path:
        with open(path, "a", encoding="utf-8") as out:
            out.write(line + "\n")


def message(text):
    data = text.encode("utf-8")
    return b"KSXML 1 0 %d %d\n" % (len(data), len(data)) + data


def read_line(stream):
    line = stream.readline()
    if not line:
        return None
    return line.rstrip(b"\r\n").decode("utf-8", "replace")


def main():
    words = [w for w in os.environ.get("FAKE_CRAWLER_MODE", "").split(",") if w]
    options = dict(w.split("=", 1) if "=" in w else (w, "") for w in words)
    params_path, result_path = sys.argv[1], sys.argv[2]
    record("argv %s %s" % (params_path, result_path))
    with open(params_path, encoding="utf-8") as params:
        lines = params.read().split("\n")
    for line in lines[:-1] if lines and lines[-1] == "" else lines:
        record("params " + line)

    if "exit-early" in options:
        sys.exit(3)
    if "silent-port" in options:
        time.sleep(3600)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    requested = int(lines[0]) if "fixed" in options else 0
    listener.bind(("127.0.0.1", requested))
    port = listener.getsockname()[1]
    delay = float(options.get("slow-listen", "0") or "0")
    if "silent-listen" in options or delay > 0:
        listener.close()  # bound only to learn a free port: connections are refused

    port_bytes = struct.pack("=H", port)
    if "fixed" in options:
        # A port that nobody listens on: an indexer that read it would never connect.
        port_bytes = struct.pack("=H", 1)
    with open(result_path, "r+b", buffering=0) as result:
        if "split-port" in options:
            result.write(port_bytes[:1])
            time.sleep(0.5)
            result.write(port_bytes[1:])
        else:
            result.write(port_bytes)

    if "silent-listen" in options:
        time.sleep(3600)
    if delay > 0:
        time.sleep(delay)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
    listener.listen(1)
    connection, _ = listener.accept()
    stream = connection.makefile("rb")
    greeting = read_line(stream)
    record("greeting " + str(greeting))
    answer = "Welcome to Kestrun FileCrawler" + (" " if "answer-space" in options else "")
    connection.sendall((answer + "\n" + options.get("version", "1.0") + "\n").encode())

    if "results" in options:
        connection.sendall(message(
            "<CrawlerResult>before<FileReference><Path>/a/b.txt</Path><Size>12</Size>"
            "</FileReference>between<CrawlingPaused/>after<CrawlingDone/>end</CrawlerResult>"))
        connection.sendall(message("<SomethingElse><FileReference/></SomethingElse>"))
        connection.sendall(b"goodbye\n")
    elif "bye" in options:
        connection.sendall(b"goodbye\n")
    elif "malformed" in options:
        connection.sendall(message("<CrawlerResult><CrawlingDone></CrawlerResult>"))
        connection.sendall(b"goodbye\n")
    elif "cut" in options:
        connection.sendall(b"KSXML 1 0 1000 1000\n<CrawlerResult>")
        connection.shutdown(socket.SHUT_WR)
    elif "close" in options:
        connection.shutdown(socket.SHUT_RDWR)
        connection.close()
        return

    # Records the commands until the indexer closes; stays until then whatever it sent.
    while True:
        header = read_line(stream)
        if header is None:
            record("eof")
            if "linger" in options:
                time.sleep(3600)
            return
        fields = header.split(" ")
        if len(fields) != 5 or fields[0] != "KSXML":
            record("line " + header)
            continue
        body = stream.read(int(fields[3]))
        record("command " + body.decode("utf-8", "replace"))


if __name__ == "__main__":
    main()
