#!/usr/bin/env python3
"""Writes a C++ header with the image offsets (RVAs) of the driver image's
exact-width physical-access primitives, read from its lld-link map.

A map line reads "0001:000022d8  PhysRead8  00000001400032d8  ProcessorX64.cpp.obj":
the third column is the address at the preferred load address, which the
map gives on its "Preferred load address is" line. A missing primitive, a
missing load address or a malformed line for a primitive is an error.
"""
import argparse
import re
import sys

PRIMITIVES = ["PhysRead8", "PhysRead16", "PhysRead32", "PhysWrite8", "PhysWrite16", "PhysWrite32"]


def offsets(map_text):
    base = re.search(r"Preferred load address is\s+([0-9A-Fa-f]+)", map_text)
    if base is None:
        raise ValueError("no 'Preferred load address' line")
    base = int(base.group(1), 16)
    found = {}
    for line in map_text.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[1] in PRIMITIVES and re.fullmatch(r"[0-9A-Fa-f]{4}:[0-9A-Fa-f]+", fields[0]):
            if not re.fullmatch(r"[0-9A-Fa-f]+", fields[2]):
                raise ValueError(f"malformed line for {fields[1]}: {line.strip()}")
            found[fields[1]] = int(fields[2], 16) - base
    missing = [name for name in PRIMITIVES if name not in found]
    if missing:
        raise ValueError("not in the map: " + ", ".join(missing))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--map", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    try:
        with open(args.map, encoding="utf-8", errors="replace") as handle:
            found = offsets(handle.read())
    except (OSError, ValueError) as error:
        print(f"primitive_offsets: {args.map}: {error}", file=sys.stderr)
        return 1
    lines = ["// Generated from the driver image's link map by efi/scripts/primitive_offsets.py.", "#pragma once", ""]
    lines += [f"inline constexpr unsigned long long PirnRva{name} = 0x{found[name]:X};" for name in PRIMITIVES]
    text = "\n".join(lines) + "\n"
    try:
        with open(args.out, encoding="utf-8") as handle:
            if handle.read() == text:
                return 0
    except OSError:
        pass
    with open(args.out, "w", encoding="utf-8") as handle:
        handle.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
