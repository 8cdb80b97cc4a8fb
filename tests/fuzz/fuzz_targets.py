#!/usr/bin/env python3
"""Lists the fuzz targets a configured build folder registers with ctest.

A fuzz target is a test labelled "fuzz" whose program is a libFuzzer binary;
its seed folders are the arguments that name folders inside the source tree
and outside the build folder (folders for new finds are left out). Prints one
line per program, tab-separated:

    <name> <program> <seed folder>...

usage: fuzz_targets.py <build folder> <source folder>
"""

import os
import re
import shlex
import sys

ADD_TEST = re.compile(r"^add_test\((.*)\)\s*$")
PROPERTIES = re.compile(r"^set_tests_properties\((\S+) PROPERTIES (.*)\)\s*$")
LABELS = re.compile(r'\bLABELS "([^"]*)"')


def registered_tests(build):
    """(name, command, labels) of every test, from the files ctest reads.
    The programs need not be built yet."""
    commands, labels = {}, {}
    for folder, _, files in os.walk(build):
        if "CTestTestfile.cmake" not in files:
            continue
        with open(os.path.join(folder, "CTestTestfile.cmake"), encoding="utf-8") as f:
            for line in f:
                m = ADD_TEST.match(line)
                if m:
                    words = shlex.split(m.group(1))
                    if len(words) >= 2:
                        commands[words[0]] = words[1:]
                    continue
                m = PROPERTIES.match(line)
                if m:
                    found = LABELS.search(m.group(2))
                    if found:
                        labels[m.group(1)] = found.group(1).split(";")
    return [(name, command, labels.get(name, [])) for name, command in commands.items()]


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    build, source = (os.path.realpath(p) for p in sys.argv[1:3])
    seen = {}
    for _, command, labels in registered_tests(build):
        if "fuzz" not in labels:
            continue
        program = command[0]
        seeds = seen.setdefault(program, [])
        for arg in command[1:]:
            path = os.path.realpath(arg) if not arg.startswith("-") else ""
            inside_source = path and os.path.commonpath([path, source]) == source
            inside_build = path and os.path.commonpath([path, build]) == build
            if inside_source and not inside_build and os.path.isdir(path) and path not in seeds:
                seeds.append(path)
    for program, seeds in sorted(seen.items()):
        print("\t".join([os.path.basename(program), program] + seeds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
