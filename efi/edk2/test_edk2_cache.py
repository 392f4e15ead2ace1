#!/usr/bin/env python3
"""Checks that the edk2 set-up stops with one message naming what is missing,
and leaves nothing in the cache that a later run would take for done:

  - without apt-get and dpkg-source, the fetch names both, and no source
    tree, version file or BaseTools stamp is left;
  - with a fetched tree in the cache but without nasm and iasl, the
    BaseTools step names both (with their Debian packages) and leaves no
    stamp, and the fetched tree stays for the next run.

Runs edk2_cache.py with a PATH that holds only the programs each case
grants. Exit status 0 when every case holds, 1 otherwise."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def run(cache, granted, scratch):
    bin_dir = tempfile.mkdtemp(dir=scratch)
    for program in granted:
        found = shutil.which(program)
        if found:
            os.symlink(found, os.path.join(bin_dir, program))
    result = subprocess.run([sys.executable, "-B", os.path.join(HERE, "edk2_cache.py"), "--cache", cache],
                            env={"PATH": bin_dir, "HOME": scratch}, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, check=False)
    return result.returncode, result.stdout.strip(), result.stderr.strip()


def main():
    failures = 0

    def check(ok, what, detail):
        nonlocal failures
        print(f"{'ok  ' if ok else 'FAIL'} {what}: {detail}")
        failures += not ok

    with tempfile.TemporaryDirectory() as scratch:
        cache = os.path.join(scratch, "cache")
        status, out, err = run(cache, [], scratch)
        check(status == 1 and err == "edk2 set-up: missing: apt-get (Debian package apt), dpkg-source (Debian "
              "package dpkg-dev)" and out == "", "fetch without apt-get and dpkg-source", f"exit {status}: {err!r}")
        left = [name for name in ("src/edk2", "src/edk2.version", "basetools.stamp")
                if os.path.exists(os.path.join(cache, name))]
        check(not left, "nothing left that looks fetched or built", f"left: {left}")

        # A tree as the fetch leaves it (the version file written last).
        os.makedirs(os.path.join(cache, "src", "edk2", "BaseTools"))
        with open(os.path.join(cache, "src", "edk2.version"), "w", encoding="utf-8") as handle:
            handle.write("2022.11\n")
        status, out, err = run(cache, ["make", "gcc", "g++", "python3"], scratch)
        check(status == 1 and err == "edk2 set-up: missing: nasm (Debian package nasm), iasl (Debian package "
              "acpica-tools)", "BaseTools without nasm and iasl", f"exit {status}: {err!r}")
        check(not os.path.exists(os.path.join(cache, "basetools.stamp")) and
              os.path.isdir(os.path.join(cache, "src", "edk2")), "no BaseTools stamp; the fetched tree kept",
              str(sorted(os.listdir(cache))))
    print("PASS" if not failures else f"{failures} case(s) failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
