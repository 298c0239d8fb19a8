#!/usr/bin/env python3
"""The Mac runner's workflow, checked where it cannot run: it parses as YAML,
asks for a macOS 14 arm64 runner, and every command its steps run is either
a tool the runner has or a file of this repository that can be executed, as
is every repository path it names.

usage: workflow-check.py WORKFLOW REPO_ROOT
"""
import os
import re
import shlex
import sys

import yaml

# Tools of the hosted runner (Homebrew, Xcode's command-line tools, Node).
RUNNER_TOOLS = {"brew", "cmake", "ctest", "npm", "xcrun", "codesign", "otool", "hdiutil"}
REPO_DIRS = ("scripts/", "tools/", "cmake/", "agent/", "tests/", "relay/", "docs/")
SUBSTITUTION = re.compile(r"\$\(([^()]*)\)")
OPERATORS = {"&&", "||", ";", "|"}


def logical_lines(script):
    return [l.strip() for l in script.replace("\\\n", " ").splitlines() if l.strip()
            and not l.strip().startswith("#")]


def commands(line):
    """Every simple command of a shell line: words, with $(...) inner commands
    listed on their own."""
    for inner in SUBSTITUTION.findall(line):
        yield from commands(inner)
    words, current = shlex.split(SUBSTITUTION.sub("SUBST", line)), []
    for w in words + [";"]:
        if w in OPERATORS:
            if current:
                yield current
            current = []
        else:
            current.append(w)


def problems(workflow, root):
    with open(workflow, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    jobs = doc.get("jobs") if isinstance(doc, dict) else None
    if not jobs:
        yield "no jobs"
        return
    for name, job in jobs.items():
        if job.get("runs-on") != "macos-14":
            yield f"job {name}: runs-on is {job.get('runs-on')!r}, not the macOS 14 arm64 runner macos-14"
        for step in job.get("steps", []):
            if "uses" in step:
                continue
            script = step.get("run")
            if not isinstance(script, str):
                yield f"job {name}: a step has neither run nor uses"
                continue
            for line in logical_lines(script):
                for words in commands(line):
                    yield from command_problems(words, root, f"job {name}: {line}")


def command_problems(words, root, where):
    while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
        words = words[1:]  # VAR=value before the command
    if not words:
        return
    cmd = words[0]
    if "/" in cmd:
        path = os.path.join(root, cmd)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            yield f"{where}: {cmd} is not an executable file of the repository"
    elif cmd not in RUNNER_TOOLS:
        yield f"{where}: {cmd} is not a command the runner has"
    for w in words[1:]:
        for part in w.split("="):
            if part.startswith(REPO_DIRS) and "*" not in part and not os.path.exists(os.path.join(root, part)):
                yield f"{where}: {part} does not exist"


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    try:
        found = list(problems(argv[1], argv[2]))
    except (OSError, yaml.YAMLError, ValueError, AttributeError) as err:
        found = [f"cannot read it: {err}"]
    for p in found:
        print(f"workflow: {p}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
