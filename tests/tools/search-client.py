#!/usr/bin/env python3
"""A search client of an index's query protocol, written from docs/wire-format.md, with the
Python standard library and the framing and login helpers of doc-client.py.

It searches the fixture that search-session-test.sh indexes (the file names and words
below are that script's) over real connections, and checks what the documentation
promises: every search operator finds exactly the documents holding what it asks for,
each with the file's path, size and modification date; the result cap and its
low-relevance count; unranked find-all; binary dates; the result filters and the path
restriction; "Account" for the indexer's home folder; a time-out and an abort that
belong to the connection that asked, and the search progress; malformed filter values
that leave the indexer serving; and the login gate.
Any reply that differs ends it with status 1 and the document that was received.

usage: search-client.py --port PORT --user NAME --refused-user NAME --password-stdin
                        --root FOLDER --sibling FOLDER --slow FOLDER --home FOLDER
"""
import argparse
import calendar
import importlib.util
import os
import sys
import time

# Loaded from its file (its name is no module name); no bytecode is left in the source tree.
sys.dont_write_bytecode = True
_spec = importlib.util.spec_from_file_location(
    "doc_client", os.path.join(os.path.dirname(os.path.abspath(__file__)), "doc-client.py"))
dc = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(dc)
check, element, value, Mismatch = dc.check, dc.element, dc.value, dc.Mismatch

# The fixture of search-session-test.sh: a short name for each file, its path under the
# folder it lies in, and what it holds:
#   alpha.txt "zebra lantern quartz" (2021-03-04), beta.txt "Zebra orchid" (2022-07-15),
#   gamma.md "lantern orchid meadow" (2023-01-10 08:30), delta.csv "quartz,meadow"
#   (2023-01-10 20:00), epsilon.txt "harbor" (2023-01-11 00:00), report-2020.txt,
#   report-2021.txt and summary-2021.txt "annual figures", all in --root; nested.txt
#   "lantern deep" in the folder whose name is --root's and "-more" (so that --root without
#   its slash is a byte prefix of its path); other.txt "zebra sibling" in --sibling (a folder
#   whose name extends the home folder's); in --slow, files of runs of x
#   on which (x+x+)+y backtracks until the engine's match limit stops it. Dates UTC; the
#   files without one keep the time they were written.
ROOT_FILES = {"alpha": "alpha.txt", "beta": "beta.txt", "gamma": "gamma.md",
              "delta": "delta.csv", "epsilon": "epsilon.txt", "report-2020": "report-2020.txt",
              "report-2021": "report-2021.txt", "summary-2021": "summary-2021.txt"}
MORE_FILES = {"nested": "nested.txt"}
SIBLING_FILES = {"other": "other.txt"}
SLOW = "slow"  # the name that stands for every file of --slow


def utc(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%d %H:%M:%S"))


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


class Fixture:
    def __init__(self, args):
        self.paths = {name: os.path.join(args.root, rel) for name, rel in ROOT_FILES.items()}
        self.paths.update({name: os.path.join(args.root + "-more", rel)
                           for name, rel in MORE_FILES.items()})
        self.paths.update({name: os.path.join(args.sibling, rel)
                           for name, rel in SIBLING_FILES.items()})
        self.slow = {os.path.join(args.slow, n) for n in os.listdir(args.slow)}
        for path in list(self.paths.values()) + sorted(self.slow):
            check(os.path.isfile(path), f"the fixture has no file {path}")
        self.home = args.home.rstrip("/")
        self.root = args.root.rstrip("/")

    def all(self):
        return set(self.paths.values()) | self.slow

    def of(self, *names):
        found = set()
        for name in names:
            found |= self.slow if name == SLOW else {self.paths[name]}
        return found

    def but(self, *names):
        return self.all() - self.of(*names)

    def short(self, paths):
        back = {p: n for n, p in self.paths.items()}
        named = sorted(back[p] for p in paths if p in back)
        slow = len([p for p in paths if p in self.slow])
        return named + ([f"{slow} slow files"] if slow else [])


# ---- Requests ----------------------------------------------------------------------------

def query(string, operator, fields=-1, **extra):
    children = [element("String", text=string), element("Fields", text=fields),
                element("SearchOperator", text=operator)]
    children += [element(name, text=v) for name, v in extra.items()]
    return element("Query", *children)


def filter_(kind, operator, string=None, separator=None, **extra):
    children = [element("FilterKind", text=kind), element("FilterOperator", text=operator)]
    if string is not None:
        children.append(element("FilterString", text=string))
    if separator is not None:
        children.append(element("FilterTokenSeparator", text=separator))
    children += [element(name, text=v) for name, v in extra.items()]
    return element("Filter", *children)


def search_request(tag, queries, filters=(), max_results=1000, or_operator=False, path=None,
                   timeout=None, raw_filters=()):
    children = [element("Tag", text=tag)] + list(queries) + list(filters) + list(raw_filters)
    if path is not None:
        children.append(element("FilterByPath", text=path))
    children.append(element("MaxResults", text=max_results))
    children.append(element("OrOperator", text="true" if or_operator else "false"))
    if timeout is not None:
        children.append(element("Timeout", text=timeout))
    return element("Search", *children)


FIND_ALL = query("", 12)
SLOW_QUERY = query("(x+x+)+y", 8, fields=1)


class Session:
    """One logged-in (or not) connection to the query port."""

    def __init__(self, args, name, user=None, password=None):
        self.name = name
        self.conn = dc.Connection(name, args.port, args.timeout)
        self.conn.greet("Hello Kestrun", "Welcome to Kestrun", "4.2")
        self.tag = 0
        info = self.request(element("GetIndexInfo"), "IndexInfo")
        self.login_type = value(info, "LoginType")
        self.login_result = None
        if user is not None:
            answer = dc.login_answer(dc.stored_hash(password, args.salt),
                                     value(info, "ChallengeKey"))
            self.login_result = self.request(element(
                "Login", element("User", text=user), element("PasswordHash", text=answer),
                element("Admin", text="false")), "LoginResult")

    def close(self):
        self.conn.close()

    def next_tag(self):
        self.tag += 1
        return self.tag

    def send(self, request):
        self.conn.send(element("KestrunQuery", request))

    def receive(self, timeout=None):
        """The reply element of the next KestrunQueryResult document."""
        self.conn.sock.settimeout(timeout or 30)
        reply = self.conn.receive()
        check(reply.tag == "KestrunQueryResult" and len(reply) == 1 and len(reply[0]) > 0 and
              reply[0][0].tag == "Tag", f"{self.name}: not one reply element led by its Tag",
              reply)
        return reply[0]

    def expect(self, tag, reply_tag, timeout=None):
        reply = self.receive(timeout)
        check(reply.tag == reply_tag and value(reply, "Tag") == str(tag),
              f"{self.name}: expected {reply_tag} of Tag {tag}", reply)
        return reply

    def request(self, request, reply_tag):
        tag = self.next_tag()
        request.insert(0, element("Tag", text=tag))
        self.send(request)
        return self.expect(tag, reply_tag)

    def search(self, queries, **options):
        tag = self.next_tag()
        self.send(search_request(tag, queries, **options))
        return self.expect(tag, "FoundDocuments")


def documents(found):
    return [d for d in found if d.tag == "Document"]


def paths_of(found):
    return [value(d, "Path") for d in documents(found)]


def int_value(parent, name, default=None):
    text = value(parent, name)
    return default if text is None else int(text)


def check_success(what, found):
    check(found.find("Error") is None, f"{what}: answered with an Error", found)


def check_found(fixture, what, found, expected, binary_dates=False):
    """found holds exactly the documents of expected, each as its file is now."""
    check_success(what, found)
    paths = paths_of(found)
    check(len(paths) == len(set(paths)), f"{what}: a document came twice", found)
    got = set(paths)
    check(got == expected, f"{what}: expected {fixture.short(expected)}, got "
          f"{fixture.short(got)} and {sorted(got - fixture.all())} from outside the fixture")
    # Ranked lists come best first, the best at 1; unranked documents carry no Rank.
    ranked = value(found, "ResultsAreRanked") != "false"
    ranks = [value(d, "Rank") for d in documents(found)]
    if ranked:
        check(None not in ranks and all(0 <= float(r) <= 1 for r in ranks) and
              ranks == sorted(ranks, key=float, reverse=True) and
              (not ranks or float(ranks[0]) == 1), f"{what}: the ranks of a ranked list", found)
    else:
        check(ranks == [None] * len(ranks), f"{what}: Rank in an unranked list", found)
    for doc in documents(found):
        path = value(doc, "Path")
        status = os.stat(path)
        check(int_value(doc, "ID", -1) > 0, f"{what}: {path} without a document ID", doc)
        check(int_value(doc, "Size") == status.st_size, f"{what}: the Size of {path}", doc)
        modified = str(int(status.st_mtime)) if binary_dates else iso(int(status.st_mtime))
        check(value(doc, "DateModified") == modified,
              f"{what}: the DateModified of {path} is not {modified}", doc)
        if binary_dates:
            check(value(doc, "DateCreated") is not None and
                  value(doc, "DateCreated").lstrip("-").isdigit(),
                  f"{what}: DateCreated of {path} not an integer", doc)
        check(doc.find("Visible") is None, f"{what}: {path} is not visible", doc)
        under_home = path.startswith(fixture.home + "/")
        check(value(doc, "Account") == ("~" if under_home else None),
              f"{what}: Account of {path} (home {fixture.home})", doc)


# ---- The checks ----------------------------------------------------------------------------

def operator_cases(fx):
    # (operator, string, other Query children, expected documents)
    return [
        (0, "zebra lantern", {}, fx.of("alpha")),
        (1, "quartz harbor", {}, fx.of("alpha", "delta", "epsilon")),
        (2, "lantern quartz", {}, fx.of("alpha")),
        (2, "quartz lantern", {}, set()),
        (3, "zebra meadow", {}, fx.but("alpha", "beta", "gamma", "delta", "other")),
        (4, "orchid -zebra", {}, fx.of("gamma")),
        (4, "lantern OR harbor", {}, fx.of("alpha", "gamma", "epsilon", "nested")),
        (5, "zebra lantern", {}, fx.but("alpha")),
        (6, "zebra quartz", {"Proximity": 1}, fx.of("alpha")),
        (6, "zebra quartz", {"Proximity": 0}, set()),
        (7, "Lantern Orchid", {"ExactStringIgnoreMask": 1}, fx.of("gamma")),
        (7, "Lantern Orchid", {"ExactStringIgnoreMask": 0}, set()),
        # A pattern is case-sensitive: "Zebra" of beta.txt does not match.
        (8, "orch[a-z]d", {"Fields": 1}, fx.of("beta", "gamma")),
        (9, "zebra", {"Fields": 1}, fx.but("alpha", "other")),
        (10, "`{u}ntern orc`", {}, fx.of("gamma")),
        (11, "-`{uc}ZEBRA`", {}, fx.but("alpha", "beta", "other")),
        (12, "", {}, fx.all()),
    ]


def check_operators(fx, s):
    for operator, string, extra, expected in operator_cases(fx):
        extra = dict(extra)
        fields = extra.pop("Fields", -1)
        found = s.search([query(string, operator, fields, **extra)])
        check_found(fx, f"operator {operator} {string!r} {extra}", found, expected)
        if operator == 12:
            check(value(found, "ResultsAreRanked") == "false",
                  "find-all: not ResultsAreRanked false", found)
        elif operator in (0, 1, 2, 4, 6, 7) and expected:
            check(found.find("ResultsAreRanked") is None, f"operator {operator}: unranked", found)
    print(f"search operators: {len(operator_cases(fx))} cases")


def check_caps_and_dates(fx, s, args):
    words = query("zebra lantern orchid quartz meadow harbor deep", 1)
    full = s.search([words])
    matching = fx.but("report-2020", "report-2021", "summary-2021", SLOW)
    check_found(fx, "any of seven words", full, matching)
    two = s.search([words], max_results=2)
    check_found(fx, "MaxResults 2", two, set(paths_of(full)[:2]))
    check(int_value(two, "LowRelevanceDocumentsCount") == len(matching) - 2,
          f"MaxResults 2: LowRelevanceDocumentsCount is not {len(matching) - 2}", two)
    # Unranked lists ignore the cap.
    every = s.search([FIND_ALL], max_results=2)
    check_found(fx, "find-all with MaxResults 2", every, fx.all())
    check(value(every, "ResultsAreRanked") == "false", "find-all: ranked", every)

    binary = Session(args, "binary dates", args.user, args.password)
    try:
        binary.conn.send(element("EnableBinaryDates"))
        found = binary.search([query("zebra lantern", 0)])
        check_found(fx, "binary dates", found, fx.of("alpha"), binary_dates=True)
        check(value(documents(found)[0], "DateModified") == str(utc("2021-03-04 05:06:07")),
              "binary dates: alpha.txt's date", found)
    finally:
        binary.close()
    print("MaxResults, LowRelevanceDocumentsCount, unranked find-all, binary dates")


def filter_cases(fx):
    # (what, filters, expected documents)
    return [
        ("extension md or csv", [filter_(3, 3, "md|csv", "|")], fx.of("gamma", "delta")),
        ("file name alternatives", [filter_(1, 3, "report-2020.txt|summary-2021.txt", "|")],
         fx.of("report-2020", "summary-2021")),
        ("file name alternatives, a word as separator",
         [filter_(1, 3, "report-2020.txt OR summary-2021.txt", " OR ")],
         fx.of("report-2020", "summary-2021")),
        ("name without extension begins with neither",
         [filter_(2, 6, "report|summary", "|")], fx.but("report-2020", "report-2021",
                                                         "summary-2021")),
        ("content pattern", [filter_(5, 4, "lan.ern")], fx.of("alpha", "gamma", "nested")),
        ("caseless content pattern", [filter_(5, 4, "^zebra", FilterRegexOptions=1)],
         fx.of("alpha", "beta", "other")),
        # A match the limits stop is no pass, negated or not.
        ("negated runaway pattern", [filter_(5, 9, "(x+x+)+y")], fx.but(SLOW)),
        ("date range", [filter_(100, 105, FilterDateRangeStart=utc("2022-01-01 00:00:00"),
                                FilterDateRangeEnd=utc("2023-01-10 20:00:00"))],
         fx.of("beta", "gamma")),
        ("a day", [filter_(100, 104, FilterDate=utc("2023-01-10 00:00:00"))],
         fx.of("gamma", "delta")),
        ("before a date and a txt file",
         [filter_(100, 102, FilterDate=utc("2022-01-01 00:00:00")), filter_(3, 3, "txt")],
         fx.of("alpha")),
    ]


def check_filters(fx, s):
    for what, filters, expected in filter_cases(fx):
        check_found(fx, f"filter: {what}", s.search([FIND_ALL], filters=filters), expected)
    either = s.search([FIND_ALL], or_operator=True,
                      filters=[filter_(3, 3, "md"), filter_(1, 3, "beta.txt")])
    check_found(fx, "filters joined by OrOperator", either, fx.of("gamma", "beta"))

    more = os.path.dirname(fx.paths["nested"]) + "/"
    found = s.search([FIND_ALL], path=more)
    check_found(fx, f"FilterByPath {more}", found, fx.of("nested"))
    check(int_value(found, "FilteredOutByPathDocsCount") == len(fx.all()) - 1,
          f"FilterByPath: FilteredOutByPathDocsCount is not {len(fx.all()) - 1}", found)
    # A byte prefix: the folder's name without its slash keeps the folder that extends it.
    found = s.search([FIND_ALL], path=fx.root)
    expected = {p for p in fx.all() if p.startswith(fx.root)}
    check(expected == fx.of(*ROOT_FILES, *MORE_FILES), "the fixture's folders")
    check_found(fx, f"FilterByPath {fx.root}", found, expected)
    check(int_value(found, "FilteredOutByPathDocsCount") == len(fx.all()) - len(expected),
          f"FilterByPath {fx.root}: FilteredOutByPathDocsCount", found)
    print(f"filters: {len(filter_cases(fx)) + 3} cases")


def check_slow_completed(fx, what, found):
    check_success(what, found)
    check(documents(found) == [] and
          int_value(found, "LowRelevanceDocumentsCount") == len(fx.slow),
          f"{what}: the runaway pattern should leave every slow file undecided", found)


def timed_search(session, tag_and_request):
    started = time.monotonic()
    session.send(tag_and_request[1])
    found = session.expect(tag_and_request[0], "FoundDocuments", timeout=60)
    return found, time.monotonic() - started


def slow_request(session, **options):
    tag = session.next_tag()
    return tag, search_request(tag, [SLOW_QUERY], **options)


def check_stopped(what, found, elapsed):
    check(value(found, "Error") == "3", f"{what}: not stopped with Error 3", found)
    check(elapsed < 2, f"{what}: stopped after {elapsed:.2f} s, not within 2 s")


def check_timeout_abort_progress(fx, args):
    a = Session(args, "connection A", args.user, args.password)
    b = Session(args, "connection B", args.user, args.password)
    try:
        found, elapsed = timed_search(a, slow_request(a, timeout=0.5))
        check_stopped("Timeout 0.5", found, elapsed)
        found, elapsed = timed_search(a, slow_request(a))
        check_stopped("the next search of the connection that set Timeout", found, elapsed)

        # Another connection: no time-out; its progress while it runs, and after.
        tag, request = slow_request(b)
        started = time.monotonic()
        b.send(request)
        during = None
        for _ in range(40):
            time.sleep(0.1)
            progress_tag = b.next_tag()
            b.send(element("GetSearchProgress", element("Tag", text=progress_tag)))
            progress = b.receive()
            check(progress.tag == "SearchProgress" and value(progress, "Tag") == str(progress_tag),
                  "GetSearchProgress during a search: not answered ahead of the search", progress)
            if value(progress, "SearchProgressAction") != "0":
                during = progress
                break
        check(during is not None, "GetSearchProgress never showed the search running")
        check(int(value(during, "SearchProgressAction")) in range(1, 6),
              "SearchProgressAction during a search", during)
        check(0 <= float(value(during, "SearchProgressValue")) <= 1,
              "SearchProgressValue during a search", during)
        found = b.expect(tag, "FoundDocuments", timeout=60)
        elapsed = time.monotonic() - started
        check_slow_completed(fx, "a slow search of another connection", found)
        check(elapsed > 0.5, f"the slow search took {elapsed:.2f} s only: too fast to tell "
              "a time-out")
        after = b.request(element("GetSearchProgress"), "SearchProgress")
        check(value(after, "SearchProgressAction") == "0" and
              float(value(after, "SearchProgressValue")) == -1.0,
              "GetSearchProgress after the search: not 0 and -1", after)

        # "AbortSearch" from another connection leaves the search alone...
        tag, request = slow_request(b)
        b.send(request)
        time.sleep(0.3)
        a.send(element("AbortSearch", element("AbortSearchTag", text=tag)))
        check_slow_completed(fx, "a search aborted from another connection",
                             b.expect(tag, "FoundDocuments", timeout=60))
        # ...and from its own stops it.
        tag, request = slow_request(b)
        started = time.monotonic()
        b.send(request)
        time.sleep(0.3)
        b.send(element("AbortSearch", element("AbortSearchTag", text=tag)))
        found = b.expect(tag, "FoundDocuments", timeout=60)
        check_stopped("AbortSearch of its own connection", found, time.monotonic() - started)
    finally:
        a.close()
        b.close()
    print("Timeout and AbortSearch per connection, GetSearchProgress during and after")


BIG = "9223372036854775807"
SMALL = "-9223372036854775808"


def malformed_filters():
    f = filter_
    return [
        f(2147483647, 0, "a"), f(-2147483648, 0, "a"), f(1, 2147483647, "a"), f(1, -1, "a"),
        f(100, 100, FilterAge=2147483647), f(100, 101, FilterAge=-2147483648),
        f(100, 104, FilterDate=BIG), f(100, 103, FilterDate=SMALL),
        f(101, 105, FilterDateRangeStart=BIG, FilterDateRangeEnd=SMALL),
        f(5, 4, "((("), f(7, 4, "[z-a]"), f(1, 9, "\\"), f(5, 4, "(?<name"),
        f(50, 4, "(.*)", FilterRegexResultOperator=300,
          FilterRegexResultValue="99999999999999999999"),
        f(50, 4, "(.*)", FilterRegexResultOperator=301, FilterRegexResultValue="-99999999999"),
        f(50, 4, "(.*)", FilterRegexResultOperator=204, FilterRegexResultValue="1e400"),
        f(50, 4, "(.*)", FilterRegexResultOperator=204, FilterRegexResultValue="abc"),
        f(50, 4, "(.*)", FilterRegexResultOperator=100, FilterRegexResultValue="(("),
        # Group 1 takes no part in a match of the empty text.
        f(50, 4, "(y)?", FilterRegexResultOperator=4, FilterRegexResultValue=""),
        f(1, 0, "abc", ""), f(1, 0, "|||", "|"), f(1, 3, "", "|"),
        f(1, 0, "a", "a separator longer than the string"), f(1, 0, "a", "a"),
        f(999, 0, "a"), f(12, 10, "a"), f(100, 999, FilterDate=0),
        f(200, 0, FilterFileType=-999),
        f(1, 4, "a", FilterRegexOptions=-1, FilterIgnoreMask=-1),
        element("Filter", element("FilterKind", text="not a number"),
                element("FilterOperator", text="1e3"), element("FilterString", text="   "),
                element("FilterDate", text="tomorrow"), element("FilterAge", text="")),
    ]


def check_malformed(fx, args):
    s = Session(args, "malformed filters", args.user, args.password)
    try:
        cases = malformed_filters()
        for i, bad in enumerate(cases):
            tag = s.next_tag()
            s.send(search_request(tag, [FIND_ALL], raw_filters=[bad]))
            try:
                s.expect(tag, "FoundDocuments", timeout=30)
            except (OSError, Mismatch) as e:
                raise Mismatch(f"malformed filter {i + 1} ({dc.dump(bad)}) got no reply: {e}")
        check_found(fx, "a search after malformed filters", s.search([query("zebra lantern", 0)]),
                    fx.of("alpha"))
    finally:
        s.close()
    print(f"{len(cases)} searches with malformed filter values, then a normal search")


def check_login_gate(args):
    nobody = Session(args, "no login")
    try:
        check(nobody.login_type == "2", "LoginType is not 2")
        found = nobody.search([query("zebra", 4)])
        check(value(found, "Error") == "3005" and not documents(found),
              "a search without a login: not Error 3005", found)
    finally:
        nobody.close()
    refused = Session(args, "refused user", args.refused_user, args.password)
    try:
        check(value(refused.login_result, "Error") == "3004" and
              value(refused.login_result, "Logged") == "false",
              f"{args.refused_user}: not refused with 3004", refused.login_result)
        found = refused.search([query("zebra", 4)])
        check(value(found, "Error") == "3005" and not documents(found),
              f"a search of {args.refused_user}: not Error 3005", found)
    finally:
        refused.close()
    print("login gate: 3005 without a login and for a user the index does not allow")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--refused-user", required=True)
    parser.add_argument("--password-stdin", action="store_true", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--sibling", required=True)
    parser.add_argument("--slow", required=True)
    parser.add_argument("--home", required=True)
    parser.add_argument("--salt", default=dc.DEFAULT_SALT)
    parser.add_argument("--timeout", type=float, default=30)
    args = parser.parse_args()
    args.password = sys.stdin.readline().rstrip("\n")
    try:
        fixture = Fixture(args)
        s = Session(args, "searches", args.user, args.password)
        try:
            check(value(s.login_result, "Logged") == "true", f"{args.user}: not logged in",
                  s.login_result)
            check_operators(fixture, s)
            check_caps_and_dates(fixture, s, args)
            check_filters(fixture, s)
        finally:
            s.close()
        check_timeout_abort_progress(fixture, args)
        check_malformed(fixture, args)
        check_login_gate(args)
    except Mismatch as e:
        print(f"search-client: {e}", file=sys.stderr)
        return 1
    except (OSError, EOFError, ValueError, TypeError) as e:
        print(f"search-client: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    print("search-client: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
