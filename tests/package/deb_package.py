#!/usr/bin/env python3
"""Builds the Debian package with scripts/package.sh and checks it with
Debian's own tools: what it holds and where, its control fields, lintian,
appstreamcli, desktop-file-validate, the polkit policy against its DTD and
the man page through man.

usage: deb_package.py <source folder> <package build folder> <project version>
"""

import configparser
import gzip
import os
import re
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import debpackage  # noqa: E402
import xharness as xh  # noqa: E402

APP_ID = "com.example.tarvex"
PROGRAM = "/usr/bin/tarvex"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
POLICY_DTD = "/usr/share/polkit-1/policyconfig-1.dtd"

EXPECTED_FILES = {
    PROGRAM,
    "/usr/lib/tarvex/libiphlpapi.so",
    "/usr/share/applications/tarvex.desktop",
    f"/usr/share/metainfo/{APP_ID}.metainfo.xml",
    f"/usr/share/polkit-1/actions/{APP_ID}.policy",
    "/usr/share/man/man1/tarvex.1.gz",
    "/usr/share/doc/tarvex/copyright",
    "/usr/share/doc/tarvex/changelog.Debian.gz",
    "/usr/share/lintian/overrides/tarvex",
} | {f"/usr/share/icons/hicolor/{n}x{n}/apps/tarvex.png" for n in ICON_SIZES}


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)


def build(source, folder):
    started = time.monotonic()
    log_path = os.path.join(folder, "package-build.log")
    os.makedirs(folder, exist_ok=True)
    with open(log_path, "w") as log_file:
        result = subprocess.run(["bash", os.path.join(source, "scripts", "package.sh"), folder],
                                stdout=subprocess.PIPE, stderr=log_file, text=True, timeout=1500)
    with open(log_path, "a") as log_file:
        log_file.write(result.stdout)
    if result.returncode != 0:
        with open(log_path) as f:
            tail = f.read()[-6000:]
        raise xh.Failure(f"scripts/package.sh failed ({result.returncode}):\n{tail}")
    deb = result.stdout.strip().splitlines()[-1]
    xh.check(os.path.samefile(deb, debpackage.find(folder)), f"package.sh named {deb}")
    xh.log(f"built {os.path.basename(deb)} in {time.monotonic() - started:.0f} s")
    return deb


def check_control(deb, version):
    fields = {}
    for name in ("Package", "Version", "Architecture", "Maintainer", "Depends", "Recommends", "Section",
                 "Description"):
        fields[name] = run(["dpkg-deb", "--field", deb, name], check=True).stdout.strip()
    xh.log("control: " + "; ".join(f"{k}: {v.splitlines()[0] if v else ''}" for k, v in fields.items()))
    xh.check(fields["Package"] == "tarvex", "package name")
    xh.check(fields["Version"] == f"{version}-1", f"package version {fields['Version']}")
    xh.check(re.fullmatch(r"[^<>]*team[^<>]* <[^@<>]+@example\.org>", fields["Maintainer"], re.I) is not None,
             f"maintainer {fields['Maintainer']!r} is not the team at example.org")
    xh.check("pkexec" in fields["Recommends"].split(", "), "pkexec is not recommended")
    # Names and version floors as dpkg-shlibdeps writes them.
    depends = fields["Depends"]
    for library in ("libc6 (>= ", "libqt5core5a (>= ", "libqt5widgets5 (>= ", "libqt5network5 (>= "):
        xh.check(library in depends, f"Depends lacks {library.split()[0]}: {depends}")
    xh.check(len(fields["Description"].splitlines()) > 2, "no long description")


def check_contents(deb):
    entries = debpackage.contents(deb)
    files = set(debpackage.files(deb))
    xh.check(files == EXPECTED_FILES, f"files missing: {sorted(EXPECTED_FILES - files)}; "
                                      f"unexpected: {sorted(files - EXPECTED_FILES)}")
    for path, (mode, owner) in entries.items():
        xh.check(owner == "root/root", f"{path} belongs to {owner}")
        xh.check(path == "/usr" or path.startswith("/usr/"), f"{path} is outside /usr")
        executable = path in (PROGRAM,) or mode.startswith("d")
        xh.check(mode[1:] == ("rwxr-xr-x" if executable else "rw-r--r--"), f"{path} has mode {mode}")


def check_binaries(root):
    for path in (PROGRAM, "/usr/lib/tarvex/libiphlpapi.so"):
        sections = run(["readelf", "--section-headers", "--wide", root + path], check=True).stdout
        for section in (".symtab", ".debug_info", ".comment"):
            xh.check(f" {section} " not in sections, f"{path} is not stripped: it has {section}")


def check_icons(root):
    for n in ICON_SIZES:
        with open(f"{root}/usr/share/icons/hicolor/{n}x{n}/apps/tarvex.png", "rb") as f:
            head = f.read(24)
        xh.check(head[:8] == b"\x89PNG\r\n\x1a\n", f"the {n} px icon is no PNG")
        size = (int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big"))
        xh.check(size == (n, n), f"the {n} px icon is {size}")


def check_desktop_entry(root):
    path = root + "/usr/share/applications/tarvex.desktop"
    result = run(["desktop-file-validate", path])
    xh.check(result.returncode == 0 and "error" not in result.stdout, "desktop-file-validate:\n" + result.stdout)
    entry = configparser.ConfigParser(interpolation=None, delimiters=("=",))
    entry.optionxform = str
    entry.read(path, encoding="utf-8")
    main = entry["Desktop Entry"]
    xh.check(main["Categories"] == "System;Network;Monitor;", f"categories {main['Categories']}")
    for key in ("Name", "Comment"):
        chinese = main.get(f"{key}[zh_CN]", "")
        xh.check(re.search("[\u4e00-\u9fff]", chinese) is not None, f"no Chinese {key}: {chinese!r}")
    actions = [a for a in main["Actions"].split(";") if a]
    execs = [entry[f"Desktop Action {a}"]["Exec"] for a in actions]
    xh.check(f"pkexec {PROGRAM}" in execs, f"no action runs pkexec {PROGRAM}: {execs}")


def check_metainfo(root):
    path = f"{root}/usr/share/metainfo/{APP_ID}.metainfo.xml"
    result = run(["appstreamcli", "validate", "--no-net", path])
    xh.check(result.returncode == 0, "appstreamcli validate:\n" + result.stdout + result.stderr)
    xh.log("appstreamcli: " + result.stdout.strip().splitlines()[-1])
    component = ET.parse(path).getroot()
    xh.check(component.findtext("id") == APP_ID, "metainfo id")
    launchable = component.findtext("launchable")
    xh.check(os.path.isfile(f"{root}/usr/share/applications/{launchable}"),
             f"the launchable {launchable} is not in the package")
    for licence in ("metadata_license", "project_license"):
        xh.check(component.findtext(licence) == "MIT", f"{licence} is {component.findtext(licence)}")
    screenshot = component.find("screenshots/screenshot")
    xh.check(screenshot is not None and screenshot.findtext("caption"), "no screenshot with a caption")
    xh.check(screenshot.findtext("image", "").startswith("https://"), "the screenshot has no https URL")
    return component.find("releases/release").get("version")


def check_policy(root):
    path = f"{root}/usr/share/polkit-1/actions/{APP_ID}.policy"
    result = run(["xmllint", "--noout", "--dtdvalid", POLICY_DTD, path])
    xh.check(result.returncode == 0, "the polkit policy does not match its DTD:\n" + result.stderr)
    annotations = {a.get("key"): a.text for a in ET.parse(path).getroot().iter("annotate")}
    xh.check(annotations.get("org.freedesktop.policykit.exec.path") == PROGRAM,
             f"the policy runs {annotations.get('org.freedesktop.policykit.exec.path')}")
    xh.check(annotations.get("org.freedesktop.policykit.exec.allow_gui") == "true", "the policy keeps no display")


def check_documents(root, version):
    page = root + "/usr/share/man/man1/tarvex.1.gz"
    result = run(["man", "--warnings", "-E", "UTF-8", "-l", page], env=dict(os.environ, MANWIDTH="80"))
    xh.check(result.returncode == 0 and not result.stderr.strip(), "man page warnings:\n" + result.stderr)
    xh.check("--version" in result.stdout, "the man page does not describe --version")
    with gzip.open(root + "/usr/share/doc/tarvex/changelog.Debian.gz", "rt") as f:
        first = f.readline()
    xh.check(first.startswith(f"tarvex ({version}-1) "), f"the changelog starts with {first!r}")
    with open(root + "/usr/share/doc/tarvex/copyright") as f:
        xh.check("Permission is hereby granted" in f.read(), "copyright holds no MIT licence text")


def check_lintian(deb):
    # The overrides shipped in the package keep the tags the README names;
    # shown, they would count as warnings.
    result = run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", deb])
    xh.log("lintian: " + (result.stdout.strip() or "no tags"))
    xh.check(result.returncode == 0, "lintian reports errors or warnings:\n" + result.stdout + result.stderr)


def main(extracted):
    source, folder, version = sys.argv[1:4]
    for tool in ("lintian", "appstreamcli", "desktop-file-validate", "xmllint", "dpkg-deb", "readelf", "man"):
        if shutil.which(tool) is None:
            raise xh.Skipped(f"{tool} is missing (scripts/setup.sh installs it)")
    deb = build(source, folder)
    check_control(deb, version)
    check_contents(deb)
    subprocess.run(["dpkg-deb", "--extract", deb, extracted], check=True, timeout=60)
    check_binaries(extracted)
    check_icons(extracted)
    check_desktop_entry(extracted)
    release = check_metainfo(extracted)
    xh.check(release == version, f"the metainfo's release is {release}")
    check_policy(extracted)
    check_documents(extracted, version)
    check_lintian(deb)


if __name__ == "__main__":
    xh.run(main, serial=False)
