#!/usr/bin/env python3
"""Checks how the build's tests are registered with ctest.

  check_registration.py <ctest> <build folder> <declared.tsv>

declared.tsv has a row per GoogleTest executable: its file, then the time
limit, labels, resource locks and processors it was declared with (lists
separated by ";", empty where none). Every test ctest would run must have a
time limit, and every case of a declared executable exactly what was
declared: a property lost on the way (as a list value once took the time
limit with it) fails here instead of in a suite that never ends.
"""

import json
import subprocess
import sys


def read_declared(text):
    declared = {}
    for line in text.splitlines():
        if not line.strip():
            continue
        program, timeout, labels, locks, processors = line.split("\t")
        declared[program] = {
            "TIMEOUT": float(timeout),
            "LABELS": sorted(filter(None, labels.split(";"))),
            "RESOURCE_LOCK": sorted(filter(None, locks.split(";"))),
            "PROCESSORS": int(processors or 1),
        }
    return declared


def problems(shown, declared):
    """What is wrong with the tests of `shown` (ctest --show-only=json-v1)."""
    out = []
    for test in shown["tests"]:
        name = test["name"]
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        timeout = props.get("TIMEOUT", 0)
        if not timeout or timeout <= 0:
            out.append(f"{name}: no time limit (TIMEOUT); a hang of it would never end the suite")
        program = (test.get("command") or [""])[0]
        want = declared.get(program)
        if want is None:
            continue
        got = {
            "TIMEOUT": float(timeout or 0),
            "LABELS": sorted(props.get("LABELS", [])),
            "RESOURCE_LOCK": sorted(props.get("RESOURCE_LOCK", [])),
            "PROCESSORS": int(props.get("PROCESSORS", 1)),
        }
        for key, value in want.items():
            if got[key] != value:
                out.append(f"{name}: {key} is {got[key]}, declared {value}")
    return out


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    ctest, build, declared_file = argv[1:]
    run = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], capture_output=True, text=True,
                         timeout=100)
    if run.returncode != 0:
        sys.exit(f"ctest --show-only failed ({run.returncode}):\n{run.stderr}")
    with open(declared_file) as f:
        declared = read_declared(f.read())
    shown = json.loads(run.stdout)
    found = problems(shown, declared)
    for line in found:
        print(line)
    if found:
        sys.exit(f"{len(found)} test(s) registered other than declared")
    print(f"{len(shown['tests'])} tests, each with its time limit; "
          f"{len(declared)} GoogleTest executables' cases as declared")


if __name__ == "__main__":
    main(sys.argv)
