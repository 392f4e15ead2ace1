#!/usr/bin/env python3
"""Writes a binary DXE dependency expression (the DXE_DEPEX section body).

    make_depex.py OUT.depex gPcdProtocolGuid AND gEfiPcdProtocolGuid AND ...

The expression is written infix, left to right, with AND, OR, NOT, TRUE and
the protocol names below; it is stored in the PI postfix form: PUSH (0x02)
and a GUID for each protocol, then AND (0x03), OR (0x04), NOT (0x05), TRUE
(0x06), and END (0x08) last.
"""
import sys
import uuid

PROTOCOLS = {
    "gPcdProtocolGuid": "11B34006-D85B-4D0A-A290-D5A571310EF7",
    "gEfiPcdProtocolGuid": "13A3F0F6-264A-3EF0-F2E0-DEC512342F34",
    "gEfiS3SaveStateProtocolGuid": "E857CAF6-C046-45DC-BE3F-EE0765FBA887",
    "gEfiCpuArchProtocolGuid": "26BACCB1-6F42-11D4-BCE7-0080C73C8881",
}
PUSH, AND, OR, NOT, TRUE, END = 0x02, 0x03, 0x04, 0x05, 0x06, 0x08


def operand(word):
    if word == "TRUE":
        return bytes([TRUE])
    if word not in PROTOCOLS:
        raise SystemExit(f"make_depex.py: unknown protocol {word}")
    return bytes([PUSH]) + uuid.UUID(PROTOCOLS[word]).bytes_le


def encode(words):
    """Left-to-right infix with optional NOT before an operand."""
    out, pending, index = bytearray(), None, 0
    while index < len(words):
        negate = words[index] == "NOT"
        index += negate
        if index >= len(words):
            raise SystemExit("make_depex.py: NOT without an operand")
        out += operand(words[index]) + (bytes([NOT]) if negate else b"")
        index += 1
        if pending is not None:
            out.append(pending)
        if index < len(words):
            if words[index] not in ("AND", "OR"):
                raise SystemExit(f"make_depex.py: expected AND or OR, found {words[index]}")
            pending = AND if words[index] == "AND" else OR
            index += 1
            if index >= len(words):
                raise SystemExit("make_depex.py: expression ends in an operator")
    return bytes(out) + bytes([END])


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1], "wb") as handle:
        handle.write(encode(sys.argv[2:]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
