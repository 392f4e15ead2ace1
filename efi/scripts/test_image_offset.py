#!/usr/bin/env python3
"""Checks image_offset.py on the built driver image: the entry point's offset,
given directly, found in a firmware exception dump, and looked up in the
linker map alone, must each come out as ImageEntry. Exit status 0 when every
case holds, 1 otherwise."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_pe_image  # noqa: E402


def run(image, *arguments):
    result = subprocess.run([sys.executable, os.path.join(HERE, "image_offset.py"), "--image", image, *arguments],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    return result.returncode, result.stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True)
    args = parser.parse_args()
    with open(args.image, "rb") as handle:
        image = check_pe_image.PeImage(handle.read())
    image.parse()
    entry = image.entry
    load = 0x1E2C6000
    with tempfile.TemporaryDirectory() as scratch:
        log = os.path.join(scratch, "debug.log")
        with open(log, "w", encoding="utf-8") as handle:
            handle.write(f"Loading driver at 0x{load:011X} EntryPoint=0x{load + entry:011X} PirnBaseDxe.efi\n"
                         "!!!! X64 Exception Type - 0D(#GP - General Protection)  CPU Apic ID - 00000000 !!!!\n"
                         f"RIP  - {load + entry + 3:016X}, CS  - 0000000000000038, RFLAGS - 0000000000010202\n"
                         f"!!!! Find image based on IP(0x{load + entry + 3:X}) PirnBaseDxe.pdb "
                         f"(ImageBase={load:016X}, EntryPoint={load + entry:016X}) !!!!\n")
        map_only = os.path.join(scratch, "maponly")
        os.mkdir(map_only)
        stem = os.path.splitext(args.image)[0]
        shutil.copy(args.image, map_only)
        shutil.copy(stem + ".map", map_only)
        copy = os.path.join(map_only, os.path.basename(args.image))
        cases = [
            ("entry offset", (args.image, f"{entry:x}"), f"0x{entry:x}: ImageEntry"),
            ("offset in an exception dump", (args.image, "--log", log), f"0x{entry + 3:x}: ImageEntry"),
            ("map only, no symbol file", (copy, f"{entry + 3:x}"), f"0x{entry + 3:x}: ImageEntry+0x3"),
        ]
        failures = 0
        for what, arguments, expected in cases:
            status, output = run(*arguments)
            if status != 0 or not output.startswith(expected):
                failures += 1
                print(f"FAIL {what}: expected '{expected}...', got (exit {status}) '{output}'")
            else:
                print(f"ok   {what}: {output}")
        status, output = run(args.image, "--log", os.devnull)
        if status == 0:
            failures += 1
            print(f"FAIL a log without an exception dump gave success: '{output}'")
        else:
            print(f"ok   a log without an exception dump: {output}")
    print("PASS" if not failures else f"{failures} case(s) failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
