#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Ties each of the module's log lines to the log call that wrote it.

    tests/vm/log_lines.py SOURCE < LINES

LINES: the module's lines, "<lbd_core>[error]FUNCTION(): LINE  -> TEXT". SOURCE: the lbd_core.cpp the
module was built from. A line is tied to a call when one LBD_ERROR(...) call of SOURCE spans source line
LINE (a call may run over several lines, as a formatter breaks it), stands in the function FUNCTION, and
has a format that TEXT fills in (%d a decimal number). Prints every line that is not, with the reason, and
exits 1 when there is one; exits 2 when SOURCE has no log call at all.

The calls are found from the source's tokens, not its layout: comments and string literals are skipped,
the function a call stands in is the one whose body's braces hold it, and the format is the call's first
argument with its adjacent string literals joined.
"""
import re
import sys

TOKEN = re.compile(r'''
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<string>"(?:[^"\\\n]|\\.)*")
  | (?P<char>'(?:[^'\\\n]|\\.)*')
  | (?P<directive>^[ \t]*\#(?:[^\n\\]|\\.)*)
  | (?P<name>[A-Za-z_]\w*)
  | (?P<space>\s+)
  | (?P<other>.)
''', re.S | re.M | re.X)
C_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


def tokens(source):
    """(kind, text, line) of every token that is not a comment, a blank or a preprocessor line."""
    line = 1
    for m in TOKEN.finditer(source):
        kind, text = m.lastgroup, m.group()
        if kind not in ("comment", "space", "directive"):
            yield kind, text, line
        line += text.count("\n")


def unquote(literal):
    return re.sub(r"\\(.)", lambda m: C_ESCAPES.get(m.group(1), m.group(1)), literal[1:-1])


def log_calls(source):
    """(first line, last line, function, format) of every LBD_ERROR call in a function body."""
    toks = list(tokens(source))
    calls = []
    stack = []        # per open brace: the function whose body it opens, or None
    function = None   # the function whose body holds this point
    candidate = None  # the name before the last '(' seen outside any function
    i = 0
    while i < len(toks):
        kind, text, line = toks[i]
        if function is None and kind == "name" and i + 1 < len(toks) and toks[i + 1][1] == "(":
            candidate = text
        if text == "{":
            opens = None
            if function is None and candidate and i > 0 and toks[i - 1][1] not in ("=", ",", "namespace"):
                # A body after a parameter list (and after const, noexcept, attributes: names and brackets).
                j = i - 1
                while j >= 0 and (toks[j][0] == "name" or toks[j][1] in ("]", "[", "(", ")")) and toks[j][1] != ")":
                    j -= 1
                if j >= 0 and toks[j][1] == ")":
                    opens = candidate
            stack.append(opens)
            if opens:
                function = opens
        elif text == "}":
            if stack and stack.pop():
                function = None
                candidate = None
        elif text == ";" and function is None:
            candidate = None
        elif function and kind == "name" and text == "LBD_ERROR" and i + 1 < len(toks) and toks[i + 1][1] == "(":
            depth, j, fmt = 0, i + 1, ""
            while j < len(toks):
                if toks[j][1] == "(":
                    depth += 1
                elif toks[j][1] == ")":
                    depth -= 1
                    if depth == 0:
                        break
                j += 1
            k = i + 2
            while k < j and toks[k][0] == "string":
                fmt += unquote(toks[k][1])
                k += 1
            calls.append((line, toks[j][2] if j < len(toks) else line, function, fmt))
            i = j
        i += 1
    return calls


LINE = re.compile(r"^<lbd_core>\[error\]([A-Za-z_]\w*)\(\): (\d+)  -> (.*)$")


def pattern(fmt):
    return "".join(r"-?[0-9]+" if part == "%d" else re.escape(part) for part in re.split(r"(%d)", fmt))


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    calls = log_calls(open(sys.argv[1], encoding="utf-8").read())
    if not calls:
        print("no LBD_ERROR call in %s" % sys.argv[1])
        return 2
    bad = 0
    for text in sys.stdin.read().splitlines():
        m = LINE.match(text)
        if not m:
            print("%s (not a line of the module's format)" % text)
            bad += 1
            continue
        func, n, said = m.group(1), int(m.group(2)), m.group(3)
        spanning = [c for c in calls if c[0] <= n <= c[1]]
        if not spanning:
            print("%s (source line %d: no log call)" % (text, n))
        elif not any(c[2] == func for c in spanning):
            print("%s (source line %d: the call is in %s)" % (text, n, spanning[0][2]))
        elif not any(c[2] == func and re.fullmatch(pattern(c[3]), said) for c in spanning):
            print("%s (source line %d: the call's format is \"%s\")" % (text, n, spanning[0][3]))
        else:
            continue
        bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
