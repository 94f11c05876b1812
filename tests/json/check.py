#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Validates JSON lines against a tool's schema with Debian's python3-jsonschema.

    check.py SCHEMA FILE...     each FILE holds one JSON object a line (empty lines are skipped)

Also holds the schema itself to the naming rule of the JSON output: every object it describes lists its
names (additionalProperties false, or a schema for names that are data, such as station names), and every
name it lists is snake_case. So an output line that validates uses documented snake_case names only.
Prints one line per file and a closing count; exits 1 on the first file with an invalid line.
"""
import json
import re
import sys

try:
    import jsonschema
except ImportError:
    print("check.py: needs python3-jsonschema (apt-get install python3-jsonschema, or make deps)")
    sys.exit(1)

NAME = re.compile(r"^[a-z][a-z0-9]*(_[a-z0-9]+)*$")


def schema_faults(node, path="#"):
    """The places where the schema lets an undocumented or badly named key through."""
    faults = []
    if isinstance(node, dict):
        props = node.get("properties", {})
        combined = any(k in node for k in ("oneOf", "anyOf", "allOf", "$ref"))
        if (node.get("type") == "object" and not combined) or props:
            if "additionalProperties" not in node:
                faults.append(path + ": an object without additionalProperties")
            for name in list(props) + list(node.get("required", [])):
                if not NAME.match(name):
                    faults.append(path + ": the name \"" + name + "\" is not snake_case")
        for key, value in node.items():
            if key not in ("properties", "definitions", "patternProperties"):
                faults += schema_faults(value, path + "/" + key)
            else:
                for name, sub in value.items():
                    faults += schema_faults(sub, path + "/" + key + "/" + name)
    elif isinstance(node, list):
        for i, item in enumerate(node):
            faults += schema_faults(item, path + "/" + str(i))
    return faults


def explain(errors):
    """The error worth showing; for a line that is none of the kinds, the one of the branch of its kind."""
    best = jsonschema.exceptions.best_match(errors)
    if best.validator == "oneOf" and best.context:
        branches = {}
        for e in best.context:
            branches.setdefault(e.relative_schema_path[0], []).append(e)
        own = [errs for errs in branches.values() if not any(list(e.relative_path) == ["kind"] for e in errs)]
        if len(own) == 1:
            best = jsonschema.exceptions.best_match(own[0])
    return best


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[2].strip())
        return 2
    with open(sys.argv[1]) as f:
        schema = json.load(f)
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    faults = schema_faults(schema)
    if faults:
        print("FAIL " + sys.argv[1] + ":")
        for fault in faults:
            print("  " + fault)
        return 1
    validator = cls(schema)
    lines = 0
    for path in sys.argv[2:]:
        n = 0
        with open(path) as f:
            for number, line in enumerate(f, 1):
                if not line.strip():
                    continue
                where = path + ":" + str(number)
                try:
                    obj = json.loads(line)
                except ValueError as e:
                    print("FAIL " + where + ": not JSON (" + str(e) + "): " + line.strip()[:200])
                    return 1
                errors = sorted(validator.iter_errors(obj), key=lambda e: list(e.path))
                if errors:
                    best = explain(errors)
                    print("FAIL " + where + ": " + best.message + " (at " +
                          "/".join(str(p) for p in best.absolute_path) + "): " + line.strip()[:200])
                    return 1
                n += 1
        if n == 0:
            print("FAIL " + path + ": no JSON lines")
            return 1
        lines += n
        print("ok   " + path + ": " + str(n) + " lines")
    print("ok   " + str(lines) + " lines valid against " + sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
