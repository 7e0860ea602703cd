#!/usr/bin/env python3
"""Runs clang-tidy over files in parallel, one log per file in an output
folder, and reuses an earlier log for a file whose preprocessed text,
compile command, tidy version and .clang-tidy are all unchanged.

The cache lives in $KORVEL_TIDY_CACHE, else ~/.cache/korvel-tidy; a file
that cannot be preprocessed is always checked afresh.
usage: tidy_cached.py TIDY BUILD_DIR ROOT JOBS OUT_DIR FILE...
"""
import hashlib
import json
import os
import shlex
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor


def main():
    tidy, build, root, jobs, out = sys.argv[1:6]
    files = sys.argv[6:]
    cache = os.environ.get("KORVEL_TIDY_CACHE") or os.path.join(
        os.path.expanduser("~"), ".cache", "korvel-tidy")
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = {os.path.normpath(os.path.join(e["directory"], e["file"])): e
                   for e in json.load(f)}
    version = subprocess.run([tidy, "--version"], capture_output=True).stdout
    with open(os.path.join(root, ".clang-tidy"), "rb") as f:
        config = f.read()

    def key_of(path):
        entry = entries.get(os.path.normpath(os.path.join(root, path)))
        if entry is None:
            return None
        args, skip = [], False
        for arg in shlex.split(entry["command"]):
            if skip:
                skip = False
            elif arg == "-o":
                skip = True
            elif arg != "-c":
                args.append(arg)
        pre = subprocess.run(args + ["-E", "-P", "-o", "-"], cwd=entry["directory"],
                             capture_output=True)
        if pre.returncode != 0:
            return None
        digest = hashlib.sha256()
        for part in (version, config, path.encode(), entry["command"].encode(), pre.stdout):
            digest.update(len(part).to_bytes(8, "little"))
            digest.update(part)
        return digest.hexdigest()

    def check(path):
        log = os.path.join(out, path.replace("/", "_") + ".log")
        key = key_of(path)
        cached = os.path.join(cache, key) if key else None
        if cached and os.path.exists(cached):
            with open(cached, "rb") as src, open(log, "wb") as dst:
                dst.write(src.read())
            return
        result = subprocess.run([tidy, "-p", build, "--quiet", path], cwd=root,
                                capture_output=True)
        with open(log, "wb") as dst:
            dst.write(result.stdout)
        if cached:
            fd, temporary = tempfile.mkstemp(dir=cache)
            with os.fdopen(fd, "wb") as dst:
                dst.write(result.stdout)
            os.replace(temporary, cached)

    with ThreadPoolExecutor(max_workers=int(jobs)) as pool:
        list(pool.map(check, files))


if __name__ == "__main__":
    main()
