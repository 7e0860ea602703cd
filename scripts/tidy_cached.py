#!/usr/bin/env python3
"""Runs clang-tidy over files in parallel and writes its output to logs in an
output folder.

Files of one folder that share a compile command are checked a bundle at a
time: a generated file includes up to BUNDLE of them, and the header filter
is widened to .cpp so that findings in every bundled file are reported, as
they would be for each file alone. One parse of the shared headers then
serves the whole bundle. A bundle that does not parse (two files define the
same file-local name) is checked again file by file.

A bundle or file whose preprocessed text, compile command, tidy version and
.clang-tidy are all unchanged since an earlier run reuses that run's log. The
cache lives in $KORVEL_TIDY_CACHE, else ~/.cache/korvel-tidy; a file that
cannot be preprocessed is always checked afresh.
usage: tidy_cached.py TIDY BUILD_DIR ROOT JOBS OUT_DIR FILE...
"""
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

BUNDLE = 8


def compile_args(entry):
    """The entry's compiler arguments without the output and the source."""
    args, skip = [], False
    for arg in shlex.split(entry["command"])[1:]:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg == "-c" or os.path.normpath(os.path.join(entry["directory"], arg)) == \
                os.path.normpath(os.path.join(entry["directory"], entry["file"])):
            continue
        else:
            args.append(arg)
    return args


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
    header_filter = re.search(rb"^HeaderFilterRegex:\s*'(.*)'\s*$", config, re.M)
    if not header_filter or not header_filter.group(1).endswith(rb"\.h$"):
        sys.exit("tidy: .clang-tidy's HeaderFilterRegex must end in \\.h$")
    bundle_filter = header_filter.group(1)[:-len(rb"\.h$")].decode() + r"\.(h|cpp)$"
    bundle_dir = os.path.abspath(os.path.join(build, "tidy-bundles"))
    os.makedirs(bundle_dir, exist_ok=True)

    def cached_run(name, key_parts, preprocess, command, cwd):
        """Runs `command` unless a log for the same inputs is cached; returns
        the log text and whether the run parsed."""
        key = None
        pre = subprocess.run(preprocess, cwd=cwd, capture_output=True)
        if pre.returncode == 0:
            digest = hashlib.sha256()
            for part in (version, config, *key_parts, pre.stdout):
                digest.update(len(part).to_bytes(8, "little"))
                digest.update(part)
            key = digest.hexdigest()
        cached = os.path.join(cache, key) if key else None
        for suffix, parsed in (("", True), (".failed", False)):
            if cached and os.path.exists(cached + suffix):
                with open(cached + suffix, "rb") as src:
                    return src.read(), parsed
        result = subprocess.run(command, cwd=cwd, capture_output=True)
        parsed = b"clang-diagnostic-error" not in result.stdout and \
            b"error: " not in result.stderr
        if cached:
            fd, temporary = tempfile.mkstemp(dir=cache)
            with os.fdopen(fd, "wb") as dst:
                dst.write(result.stdout)
            os.replace(temporary, cached + ("" if parsed else ".failed"))
        return result.stdout, parsed

    def check_file(path):
        entry = entries.get(os.path.normpath(os.path.join(root, path)))
        if entry is None:
            log, _ = cached_run(path, [], ["false"], [tidy, "-p", build, "--quiet", path], root)
        else:
            args = [shlex.split(entry["command"])[0]] + compile_args(entry)
            source = os.path.normpath(os.path.join(root, path))
            log, _ = cached_run(path, [path.encode(), entry["command"].encode()],
                                args + ["-E", "-P", "-o", "-", source],
                                [tidy, "-p", build, "--quiet", path], root)
        with open(os.path.join(out, path.replace("/", "_") + ".log"), "wb") as dst:
            dst.write(log)

    def check_bundle(bundle):
        if len(bundle) == 1:
            check_file(bundle[0])
            return
        entry = entries[os.path.normpath(os.path.join(root, bundle[0]))]
        args = compile_args(entry)
        name = bundle[0].replace("/", "_") + f".{len(bundle)}.cpp"
        source = os.path.join(bundle_dir, name)
        with open(source, "w") as f:
            for path in bundle:
                f.write(f'#include "{os.path.join(root, path)}"\n')
        compiler = shlex.split(entry["command"])[0]
        log, parsed = cached_run(
            name, ["\n".join(bundle).encode(), shlex.join(args).encode()],
            [compiler] + args + ["-E", "-P", "-o", "-", source],
            [tidy, "--quiet", f"--header-filter={bundle_filter}", source, "--"] + args,
            entry["directory"])
        if not parsed:
            # The files an error points into are checked alone, the rest
            # as a smaller bundle; an error in a header (a using-directive
            # of one file meets a name of another) halves the bundle.
            text = log.decode(errors="replace")
            alone = [path for path in bundle
                     if re.search(re.escape(os.path.join(root, path)) + r":\d+:\d+: error:", text)]
            if len(alone) == len(bundle):
                for path in alone:
                    check_file(path)
            elif alone:
                for path in alone:
                    check_file(path)
                check_bundle([path for path in bundle if path not in alone])
            else:
                check_bundle(bundle[:len(bundle) // 2])
                check_bundle(bundle[len(bundle) // 2:])
            return
        with open(os.path.join(out, name + ".log"), "wb") as dst:
            dst.write(log)

    # Bundles: files of one folder with one compile command, in order.
    groups = {}
    for path in files:
        entry = entries.get(os.path.normpath(os.path.join(root, path)))
        if entry is None:
            groups[("", path)] = [path]
            continue
        key = (os.path.dirname(path), entry["directory"], shlex.join(compile_args(entry)))
        groups.setdefault(key, []).append(path)
    bundles = []
    for members in groups.values():
        for start in range(0, len(members), BUNDLE):
            bundles.append(members[start:start + BUNDLE])

    with ThreadPoolExecutor(max_workers=int(jobs)) as pool:
        list(pool.map(check_bundle, bundles))


if __name__ == "__main__":
    main()
