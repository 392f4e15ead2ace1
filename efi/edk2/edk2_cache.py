#!/usr/bin/env python3
"""Fetches Debian's edk2 source package and keeps it, with its BaseTools,
in a cache directory that later runs reuse.

    edk2_cache.py [--cache DIR]        prints the unpacked tree's path

The source comes through apt as Debian's source package, with a private apt
configuration derived from the machine's own package sources: every "deb"
entry of /etc/apt/sources.list and /etc/apt/sources.list.d/*.sources (and
*.list) becomes a "deb-src" entry in a directory of the cache. The system's
apt configuration is only read.

Cache layout (default ${XDG_CACHE_HOME:-~/.cache}/pirn/edk2):
    apt/           private apt configuration, lists and downloads
    src/edk2/      the unpacked, patched source tree (complete: it is
                   unpacked elsewhere and renamed into place)
    src/edk2.version   the source package version the tree holds
    basetools.stamp    BaseTools built in the tree

A fetch or build that fails stops with one message naming what is missing
and leaves no stamp, so the next run starts that step again.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile


class SetupError(Exception):
    pass


def default_cache():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "pirn", "edk2")


def deb_src_entries():
    """The machine's binary package sources as source entries: (one-line
    entries, deb822 stanzas)."""
    lines, stanzas = [], []
    list_files = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
    for path in list_files:
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as handle:
            for line in handle:
                fields = line.split()
                if fields and fields[0] == "deb":
                    lines.append("deb-src" + line.strip()[3:])
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path, encoding="utf-8", errors="replace") as handle:
            text = handle.read()
        for stanza in text.split("\n\n"):
            kept = [line for line in stanza.splitlines() if line.strip() and not line.lstrip().startswith("#")]
            types = [line for line in kept if line.lower().startswith("types:")]
            if not types or "deb" not in types[0].split(":", 1)[1].split():
                continue
            if any(line.lower().startswith("enabled:") and line.split(":", 1)[1].strip().lower() == "no"
                   for line in kept):
                continue
            stanzas.append("\n".join("Types: deb-src" if line.lower().startswith("types:") else line
                                     for line in kept))
    return lines, stanzas


def apt_options(apt_dir):
    return ["-o", f"Dir::Etc::SourceList={apt_dir}/etc/sources.list",
            "-o", f"Dir::Etc::SourceParts={apt_dir}/etc/sources.list.d",
            "-o", f"Dir::State={apt_dir}/state",
            "-o", "Dir::State::status=/var/lib/dpkg/status",
            "-o", f"Dir::Cache={apt_dir}/cache",
            "-o", "Debug::NoLocking=1",
            "-o", "APT::Sandbox::User=root" if os.geteuid() == 0 else "APT::Sandbox::User=" + os.environ.get(
                "USER", "nobody")]


def write_apt_config(apt_dir):
    lines, stanzas = deb_src_entries()
    if not lines and not stanzas:
        raise SetupError("missing: package sources (no 'deb' entry in /etc/apt/sources.list or "
                         "/etc/apt/sources.list.d) to derive the edk2 source package's location from")
    for sub in ("etc/sources.list.d", "state/lists/partial", "cache/archives/partial"):
        os.makedirs(os.path.join(apt_dir, sub), exist_ok=True)
    with open(os.path.join(apt_dir, "etc/sources.list"), "w", encoding="utf-8") as handle:
        handle.write("".join(line + "\n" for line in lines))
    with open(os.path.join(apt_dir, "etc/sources.list.d/pirn-src.sources"), "w", encoding="utf-8") as handle:
        handle.write("\n\n".join(stanzas) + ("\n" if stanzas else ""))


def run(command, what, cwd=None, log=None):
    try:
        result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                check=False)
    except FileNotFoundError:
        raise SetupError(f"missing: {command[0]} ({what})")
    if log:
        with open(log, "a", encoding="utf-8") as handle:
            handle.write(result.stdout)
    if result.returncode != 0:
        tail = "\n".join(result.stdout.strip().splitlines()[-15:])
        raise SetupError(f"{what} failed (exit {result.returncode}):\n{tail}")
    return result.stdout


def require_tools(tools):
    missing = [f"{program} (Debian package {package})" for program, package in tools if not shutil.which(program)]
    if missing:
        raise SetupError("missing: " + ", ".join(missing))


def fetch_source(cache):
    src_root = os.path.join(cache, "src")
    tree = os.path.join(src_root, "edk2")
    version_file = os.path.join(src_root, "edk2.version")
    if os.path.isdir(tree) and os.path.isfile(version_file):
        return tree
    require_tools([("apt-get", "apt"), ("dpkg-source", "dpkg-dev")])
    apt_dir = os.path.join(cache, "apt")
    write_apt_config(apt_dir)
    options = apt_options(apt_dir)
    run(["apt-get", *options, "-q", "update"], "apt-get update with the private source entries")
    os.makedirs(src_root, exist_ok=True)
    if os.path.isdir(tree):  # a tree without its version file is a half-built one
        shutil.rmtree(tree)
    scratch = tempfile.mkdtemp(prefix=".fetch-", dir=src_root)
    try:
        try:
            run(["apt-get", *options, "-q", "source", "edk2"], "apt-get source edk2", cwd=scratch)
        except SetupError as error:
            raise SetupError(f"missing: the edk2 source package ({error})")
        unpacked = [entry for entry in os.listdir(scratch)
                    if entry.startswith("edk2-") and os.path.isdir(os.path.join(scratch, entry))]
        if len(unpacked) != 1:
            raise SetupError("missing: an unpacked edk2 tree after apt-get source edk2")
        version = unpacked[0][len("edk2-"):]
        os.rename(os.path.join(scratch, unpacked[0]), tree)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    with open(version_file, "w", encoding="utf-8") as handle:
        handle.write(version + "\n")
    return tree


def build_basetools(cache, tree):
    stamp = os.path.join(cache, "basetools.stamp")
    if os.path.isfile(stamp):
        return
    require_tools([("make", "make"), ("gcc", "gcc"), ("g++", "g++"), ("python3", "python3"),
                   ("nasm", "nasm"), ("iasl", "acpica-tools")])
    if not os.path.isfile("/usr/include/uuid/uuid.h"):
        raise SetupError("missing: uuid/uuid.h (Debian package uuid-dev)")
    run(["make", "-C", os.path.join(tree, "BaseTools"), "-j2"], "building BaseTools",
        log=os.path.join(cache, "basetools.log"))
    with open(stamp, "w", encoding="utf-8") as handle:
        handle.write("built\n")


def prepare(cache):
    """Returns the path of the unpacked edk2 tree with BaseTools built."""
    os.makedirs(cache, exist_ok=True)
    tree = fetch_source(cache)
    build_basetools(cache, tree)
    return tree


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cache", default=default_cache(), help="cache directory")
    args = parser.parse_args()
    try:
        print(prepare(os.path.abspath(args.cache)))
    except SetupError as error:
        print(f"edk2 set-up: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
