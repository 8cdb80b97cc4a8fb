"""What the package tests share: where the package is and what it holds.

Standard library only, plus dpkg-deb.
"""

import glob
import os
import subprocess

NAME = "tarvex"


def find(folder):
    """The one package scripts/package.sh left in `folder`."""
    found = glob.glob(os.path.join(folder, f"{NAME}_*.deb"))
    if len(found) != 1:
        raise RuntimeError(f"expected one {NAME} package in {folder}, found {found}")
    return found[0]


def contents(deb):
    """{absolute path: (mode text, owner)} of every entry, directories with no
    trailing slash."""
    out = subprocess.run(["dpkg-deb", "--contents", deb], check=True, capture_output=True, text=True,
                         timeout=60).stdout
    entries = {}
    for line in out.splitlines():
        fields = line.split(None, 5)
        path = fields[5].split(" -> ")[0]
        if path.startswith("./"):
            path = path[1:]
        entries[path.rstrip("/")] = (fields[0], fields[1])
    entries.pop("", None)
    return entries


def files(deb):
    """The paths of the package's entries that are not directories."""
    return sorted(p for p, (mode, _) in contents(deb).items() if not mode.startswith("d"))
