#!/usr/bin/env python3
"""A client of an index's document requests, written from docs/wire-format.md, with the
framing, login and search helpers of doc-client.py and search-client.py.

It asks about the fixture that docs-session-test.sh indexes (the file names and words below
are that script's) over a real connection, in two steps around a re-indexing of alpha.txt:
  before  "GetDocData" with ids 7 and 9 answers exactly those ids; "GetDocExcerpt" holds the
          word within the asked number of words; "GetDocSpotlightAttributes" answers each id;
          "GetMultipleDocsContent" with an unreadable "ID" in front pairs the rest right;
          "GetDocMultipleExcerpts" gives at most the asked count. The found ids are saved.
  after   alpha.txt has a new id; "GetDocMultipleExcerpts" and "GetMultipleDocsContent" with
          the saved (stale) id and its path answer the new text under the old id.
Any reply that differs ends it with status 1 and the document that was received.

usage: docs-client.py --port PORT --user NAME --password-stdin --root FOLDER --state FILE
                      (before|after)
"""
import argparse
import importlib.util
import json
import os
import sys

sys.dont_write_bytecode = True


def _load(name, file):
    spec = importlib.util.spec_from_file_location(
        name, os.path.join(os.path.dirname(os.path.abspath(__file__)), file))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


dc = _load("doc_client", "doc-client.py")
sc = _load("search_client", "search-client.py")
check, element, value, Mismatch = dc.check, dc.element, dc.value, dc.Mismatch

# What the fixture's files hold (docs-session-test.sh writes them).
ALPHA = ("one two three four five six seven eight nine ten zebra eleven twelve thirteen "
         "fourteen fifteen sixteen seventeen eighteen nineteen twenty zebra end")
BETA = "beta lantern zebra"
RENEWED = "renewed zebra words"


def request(name, *children):
    return element(name, *children)


def documents(reply):
    return [d for d in reply if d.tag == "Document"]


def words(excerpt):
    return excerpt.replace("\u2026", " ").split()


def found_ids(s, root, word):
    found = s.search([sc.query(word, 4)])
    sc.check_success(f"search {word}", found)
    return {os.path.relpath(value(d, "Path"), root): int(value(d, "ID"))
            for d in documents(found)}


def contents(s, children):
    reply = s.request(request("GetMultipleDocsContent", *children), "MultipleDocumentsContent")
    got = []
    for d in documents(reply):
        check(dc.child_names(d) == ["ID", "Content"], "a content Document's children", d)
        got.append((int(value(d, "ID")), value(d, "Content").strip()))
    return reply, got


def multiple_excerpts(s, pairs, count, length=4):
    children = [sc.query("zebra", 4)]
    children += [element("ID", text=i) for i, _ in pairs]
    children += [element("Path", text=p) for _, p in pairs]
    children += [element("ExcerptsLengthInWords", text=length),
                 element("MaxNumberOfExcertpsPerDoc", text=count)]
    reply = s.request(request("GetDocMultipleExcerpts", *children), "DocumentsMultipleExcerpts")
    got = []
    for d in documents(reply):
        check(dc.child_names(d) == ["ID", "ExcerptList"], "a multiple-excerpts Document", d)
        got.append((int(value(d, "ID")), [e.text or "" for e in d.find("ExcerptList")]))
    return reply, got


def before(s, args):
    ids = found_ids(s, args.root, "zebra")
    check(set(ids) == {"alpha.txt", "beta.txt"}, f"search zebra found {sorted(ids)}")
    alpha, beta = ids["alpha.txt"], ids["beta.txt"]
    alpha_path, beta_path = (os.path.join(args.root, n) for n in ("alpha.txt", "beta.txt"))

    reply = s.request(request("GetDocData", element("ID", text=7), element("ID", text=9)),
                      "DocumentsData")
    check(dc.dump(reply) == "<DocumentsData><Tag>" + value(reply, "Tag") + "</Tag><Document>"
          "<ID>7</ID></Document><Document><ID>9</ID></Document></DocumentsData>",
          "GetDocData 7 and 9", reply)

    for length in (3, 6):
        reply = s.request(request("GetDocExcerpt", sc.query("zebra", 4),
                                  element("ID", text=alpha), element("ID", text=beta),
                                  element("ExcerptsLengthInWords", text=length)),
                          "DocumentsExcerpt")
        got = [(int(value(d, "ID")), value(d, "Excerpt")) for d in documents(reply)]
        check([i for i, _ in got] == [alpha, beta], f"GetDocExcerpt {length}: the ids", reply)
        for _, excerpt in got:
            w = words(excerpt)
            check(len(w) <= length and any(x.lower() == "zebra" for x in w),
                  f"GetDocExcerpt {length}: {excerpt!r}", reply)

    reply = s.request(request("GetDocSpotlightAttributes", element("ID", text=beta),
                              element("ID", text=999999), element("ID", text=alpha)),
                      "DocumentsSpotlightAttributes")
    check([(value(d, "ID"), dc.child_names(d)) for d in documents(reply)] ==
          [(str(i), ["ID", "SpotlightAttributes"]) for i in (beta, 999999, alpha)],
          "GetDocSpotlightAttributes: one Document per id", reply)

    reply, got = contents(s, [element("ID", text="seven"), element("ID", text=alpha),
                              element("ID", text=beta), element("Path", text="/nowhere"),
                              element("Path", text=alpha_path), element("Path", text=beta_path)])
    check(got == [(alpha, ALPHA), (beta, BETA)],
          "GetMultipleDocsContent with an unreadable ID in front", reply)

    for count in (1, 2):
        reply, got = multiple_excerpts(s, [(alpha, alpha_path)], count)
        check(len(got) == 1 and got[0][0] == alpha and 1 <= len(got[0][1]) <= count and
              all("zebra" in e for e in got[0][1]), f"GetDocMultipleExcerpts {count}", reply)

    with open(args.state, "w") as f:
        json.dump({"alpha": alpha}, f)
    print("before: GetDocData, GetDocExcerpt, GetDocSpotlightAttributes, "
          "GetMultipleDocsContent, GetDocMultipleExcerpts")


def after(s, args):
    with open(args.state) as f:
        old = json.load(f)["alpha"]
    ids = found_ids(s, args.root, "renewed")
    check(list(ids) == ["alpha.txt"], f"search renewed found {sorted(ids)}")
    check(ids["alpha.txt"] != old, f"alpha.txt kept its id {old}: nothing is stale")
    alpha_path = os.path.join(args.root, "alpha.txt")

    reply, got = multiple_excerpts(s, [(old, alpha_path)], 1)
    check(len(got) == 1 and got[0][0] == old and len(got[0][1]) == 1 and
          "renewed" in got[0][1][0], "GetDocMultipleExcerpts with the stale id", reply)
    reply, got = contents(s, [element("ID", text=old), element("Path", text=alpha_path)])
    check(got == [(old, RENEWED)], "GetMultipleDocsContent with the stale id", reply)
    print(f"after: the stale id {old} answers the text of id {ids['alpha.txt']}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-stdin", action="store_true", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--salt", default=dc.DEFAULT_SALT)
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("step", choices=["before", "after"])
    args = parser.parse_args()
    args.password = sys.stdin.readline().rstrip("\n")
    try:
        s = sc.Session(args, "docs")
        try:
            # An administrator: the index lists no other user.
            key = value(s.request(element("GetIndexInfo"), "IndexInfo"), "ChallengeKey")
            answer = dc.login_answer(dc.stored_hash(args.password, args.salt), key)
            login = s.request(element("Login", element("User", text=args.user),
                                      element("PasswordHash", text=answer),
                                      element("Admin", text="true")), "LoginResult")
            check(value(login, "Logged") == "true", f"{args.user}: not logged in", login)
            (before if args.step == "before" else after)(s, args)
        finally:
            s.close()
    except Mismatch as e:
        print(f"docs-client: {e}", file=sys.stderr)
        return 1
    except (OSError, EOFError, ValueError, TypeError, KeyError) as e:
        print(f"docs-client: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    print(f"docs-client: {args.step}: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
