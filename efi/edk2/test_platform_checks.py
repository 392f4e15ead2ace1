#!/usr/bin/env python3
"""Shows that the platform test's verdicts catch what they are meant to,
without QEMU: the boot-script decoder reads entries laid out as EDK2's S3
boot-script library stores them; the entry-by-entry comparison with the
model passes on equal entries and fails on one changed value, a missing or
an extra entry, or an entry filed with a count of 2; a hang is named by the
last step the log shows. Exit status 0 when every case holds, 1 otherwise."""
import contextlib
import io
import os
import struct
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_platform_test as platform  # noqa: E402


def pci2_write(bus, register, value, count=1):
    """A PCI_CONFIG2_WRITE entry: op 0x0B, length, width 2 (32-bit), count,
    boot-script PCI address, segment 0, then the data."""
    body = struct.pack("<IIQH", 2, count, (bus << 24) | register, 0) + struct.pack("<I", value) * count
    return struct.pack("<HB", 0x0B, 3 + len(body)) + body


def pci2_poll(bus, register, data, mask, delay):
    body = struct.pack("<IQHQ", 2, (bus << 24) | register, 0, delay) + struct.pack("<II", data, mask)
    return struct.pack("<HB", 0x10, 3 + len(body)) + body


def mem_poll(address, data, mask, duration, loops):
    body = struct.pack("<IQQQ", 2, address, duration, loops) + struct.pack("<II", data, mask)
    return struct.pack("<HB", 0x0E, 3 + len(body)) + body


def table(entries):
    header = struct.pack("<HBHI4x", 0xAA, 13, 1, 0)
    return header + b"".join(entries) + struct.pack("<HB", 0xFF, 3)


def dump(data):
    lines = [f"PIRNSCRIPT|{offset:x}|{data[offset:offset + 32].hex()}" for offset in range(0, len(data), 32)]
    return lines + [f"PIRNSCRIPT|END|{len(data):x}"]


MODEL = {"resume_script": [
    {"op": "PCI_WRITE", "width_bits": 32, "segment": 0, "address": "0x200000B8", "value": "0x101311AC"},
    {"op": "PCI_WRITE", "width_bits": 32, "segment": 0, "address": "0x200000BC", "value": "0x1"},
    {"op": "PCI_POLL", "width_bits": 32, "segment": 0, "address": "0x200000BC", "data": "0x80000201",
     "mask": "0xFFFFFFFF", "delay": "0xFFFFFFFF"},
]}
GOOD = [pci2_write(0x20, 0xB8, 0x101311AC), pci2_write(0x20, 0xBC, 1),
        pci2_poll(0x20, 0xBC, 0x80000201, 0xFFFFFFFF, 0xFFFFFFFF)]
OTHER = pci2_write(0x00, 0x60, 0xB0000001)  # a firmware entry of its own, not a hub's


def verdict_of(lines):
    verdict = platform.Verdict()
    with contextlib.redirect_stdout(io.StringIO()):
        platform.check_boot_script(lines, MODEL, verdict)
    return verdict.failures


def main():
    failures = 0

    def expect(ok, what):
        nonlocal failures
        print(f"{'ok  ' if ok else 'FAIL'} {what}")
        failures += not ok

    decoded = platform.decode_boot_script(table([mem_poll(0xE02000BC, 0x80000201, 0xFFFFFFFF, 0x100000004,
                                                          0x1999999A)]))
    expect(decoded == [{"op": "MEM_POLL", "width_bits": 32, "address": 0xE02000BC, "data": 0x80000201,
                        "mask": 0xFFFFFFFF, "duration": 0x100000004, "loops": 0x1999999A}],
           "a memory poll decodes with its 64-bit delay and loop count")
    expect(verdict_of(dump(table([OTHER] + GOOD))) == 0, "equal entries pass, the firmware's own ones left out")
    cases = [
        ("one value changed", [OTHER, GOOD[0], pci2_write(0x20, 0xBC, 3), GOOD[2]]),
        ("an entry missing", [GOOD[0], GOOD[2]]),
        ("an extra hub entry", GOOD + [pci2_write(0x40, 0xB8, 0x101311AC)]),
        ("a count of 2", [GOOD[0], pci2_write(0x20, 0xBC, 1, count=2), GOOD[2]]),
        ("a poll with another delay", GOOD[:2] + [pci2_poll(0x20, 0xBC, 0x80000201, 0xFFFFFFFF, 0x1999999A)]),
    ]
    for what, entries in cases:
        expect(verdict_of(dump(table(entries))) == 1, f"refused: {what}")
    expect(verdict_of(dump(table(GOOD))[:-1]) == 1, "refused: a dump that never ended")

    with tempfile.TemporaryDirectory() as scratch:
        boot = platform.Boot(scratch, scratch)
        with open(boot.debug_log, "w", encoding="utf-8") as handle:
            handle.write("PirnPlatformData: topology and debug-print protocols installed\n"
                         f"InstallProtocolInterface: {platform.S3_SAVE_STATE} 1E000000\n"
                         "Loading driver at 0x0001DD10000 EntryPoint=0x0001DD11147 PirnBaseDxe.efi\n")
        expect(boot.last_step() == "PirnBaseDxe loaded", f"a hang names the last step seen ({boot.last_step()})")
    print("PASS" if not failures else f"{failures} case(s) failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
