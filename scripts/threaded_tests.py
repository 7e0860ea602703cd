#!/usr/bin/env python3
"""Lists the tests that a build tree's CTest tests labelled "threads" run,
one "program suite.test" a line, sorted: .ci/run compares the list of the
full ASan tree with that of the ThreadSanitizer tree, whose programs hold
only the files with threaded tests. A program that is missing or fails to
list prints "program MISSING".
usage: threaded_tests.py BUILD_DIR
"""
import json
import os
import subprocess
import sys


def main():
    build = sys.argv[1]
    shown = subprocess.run(["ctest", "-L", "threads", "--show-only=json-v1"], cwd=build,
                           capture_output=True, text=True, check=True)
    lines = set()
    seen = set()
    for test in json.loads(shown.stdout).get("tests", []):
        command = test.get("command")
        if not command:
            lines.add(f"{test['name'].split('.')[0]} MISSING")
            continue
        program, args = command[0], command[1:]
        name = os.path.basename(program)
        key = (name, tuple(args))
        if key in seen:
            continue
        seen.add(key)
        env = {k: v for k, v in os.environ.items() if not k.startswith("GTEST_")}
        listed = None
        if os.path.exists(program):
            listed = subprocess.run([program, *args, "--gtest_list_tests"], cwd=build, env=env,
                                    capture_output=True, text=True)
        if listed is None or listed.returncode != 0:
            lines.add(f"{name} MISSING")
            continue
        suite = ""
        for line in listed.stdout.splitlines():
            if not line.strip():
                continue
            if not line.startswith(" "):
                suite = line.split()[0]
            else:
                lines.add(f"{name} {suite}{line.split()[0]}")
    print("\n".join(sorted(lines)))


if __name__ == "__main__":
    main()
