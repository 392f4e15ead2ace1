#!/usr/bin/env python3
"""Names the function (and source line) at an offset in the driver image.

    image_offset.py --image build/efi/efi/image/PirnBaseDxe.efi 0x1147
    image_offset.py --image .../PirnBaseDxe.efi --log debug.log

An offset is an address in the loaded image less the image's load address.
The image is linked at base 0, so the offset is also the address that the
symbol file and the linker map use. From a firmware log (--log), each
exception dump's instruction pointer is turned into an offset with the load
address the firmware printed beside the image's name:
    !!!! Find image based on IP(0x1E2C7147) PirnBaseDxe.pdb (ImageBase=000000001E2C6000, ...
and, failing that, with the "Loading driver at 0x... EntryPoint=0x... PirnBaseDxe.efi"
line. llvm-symbolizer reads PirnBaseDxe.pdb beside the image (function, file,
line); without it the linker map PirnBaseDxe.map beside the image gives the
nearest function symbol at or below the offset.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

FIND_IMAGE = re.compile(r"Find image based on IP\(0x([0-9A-Fa-f]+)\)\s+(\S+)\s+\(ImageBase=([0-9A-Fa-f]+)")
LOADING = re.compile(r"Loading driver at 0x([0-9A-Fa-f]+) EntryPoint=0x[0-9A-Fa-f]+ (\S+)")
RIP = re.compile(r"RIP\s+-\s+([0-9A-Fa-f]+)")
MAP_SYMBOL = re.compile(r"^\s*[0-9A-Fa-f]{4}:[0-9A-Fa-f]+\s+(\S+)\s+([0-9A-Fa-f]{8,16})\s")


def offsets_from_log(path, image_name):
    """Offsets in the named image of every exception dump in a firmware log."""
    stem = os.path.splitext(os.path.basename(image_name))[0]
    load_address = None
    found = []
    last_rip = None
    with open(path, encoding="utf-8", errors="replace") as handle:
        for line in handle:
            loading = LOADING.search(line)
            if loading and os.path.splitext(loading.group(2))[0] == stem:
                load_address = int(loading.group(1), 16)
            rip = RIP.search(line)
            if rip:
                last_rip = int(rip.group(1), 16)
            hit = FIND_IMAGE.search(line)
            if hit and os.path.splitext(os.path.basename(hit.group(2)))[0] == stem:
                found.append(int(hit.group(1), 16) - int(hit.group(3), 16))
                last_rip = None
    if not found and last_rip is not None and load_address is not None and last_rip >= load_address:
        found.append(last_rip - load_address)
    return found


def from_map(map_path, offset):
    best = None
    with open(map_path, encoding="utf-8", errors="replace") as handle:
        for line in handle:
            match = MAP_SYMBOL.match(line)
            if not match:
                continue
            address = int(match.group(2), 16)
            if address <= offset and (best is None or address > best[1]):
                best = (match.group(1), address)
    if best is None:
        return "??"
    return f"{best[0]}+0x{offset - best[1]:x}"


def describe(image, offset):
    symbolizer = shutil.which("llvm-symbolizer") or shutil.which("llvm-symbolizer-14")
    if symbolizer and os.path.isfile(os.path.splitext(image)[0] + ".pdb"):
        result = subprocess.run([symbolizer, f"--obj={image}", "--functions=linkage", f"0x{offset:x}"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=False,
                                cwd=os.path.dirname(os.path.abspath(image)))
        lines = [line for line in result.stdout.splitlines() if line.strip()]
        if result.returncode == 0 and lines and lines[0] != "??":
            return " at ".join(lines[:2])
    map_path = os.path.splitext(image)[0] + ".map"
    if os.path.isfile(map_path):
        return from_map(map_path, offset)
    return "?? (neither PirnBaseDxe.pdb nor PirnBaseDxe.map beside the image)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True, help="the image, with its .pdb or .map beside it")
    parser.add_argument("--log", help="a firmware log with exception dumps")
    parser.add_argument("offsets", nargs="*", type=lambda text: int(text, 16), help="offsets in the image (hex)")
    args = parser.parse_args()
    offsets = list(args.offsets)
    if args.log:
        offsets += offsets_from_log(args.log, args.image)
    if not offsets:
        print("no offset given" + (f", and no exception dump in {args.log} names the image" if args.log else ""))
        return 1
    for offset in offsets:
        print(f"0x{offset:x}: {describe(args.image, offset)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
