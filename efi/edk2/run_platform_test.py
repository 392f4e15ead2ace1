#!/usr/bin/env python3
"""The driver in a real EDK2 platform: builds OVMF (OvmfPkgIa32X64, DEBUG,
SMM and S3, assertions fatal) from Debian's edk2 source package with
PirnBasePkg and the test-only stand-ins of efi/edk2/PirnTestPkg, boots it in
QEMU on q35 with SMM on, and checks from the firmware's own debug log
(port 0x402) and QEMU's trace of port writes:

  - the DXE core dispatches PirnBaseDxe by name, after evaluating its
    dependency expression (two PCD protocols and S3 Save State) to TRUE,
    after the S3 Save State protocol and before the first PCI I/O
    installation;
  - the start-up test points 0xB000A902 and 0xB000A903 reach port 0x80;
  - the hub stand-in arms its trap when the driver's image is loaded,
    before its entry runs, and nothing it traps is refused or left to the
    firmware;
  - the lock hook runs at the first PCI I/O installation, before SMM
    ready-to-lock, and every instance is locked in the hub model;
  - the client's four requests (after the driver's entry, after the first
    PCI I/O installation, after ready-to-lock, at ready-to-boot before the
    hand-off) get the status and response words the model gives;
  - the entries the driver filed through the real S3 Save State service
    before ready-to-lock, decoded from the firmware's own boot-script table
    (dumped at ready-to-boot by the platform-data stand-in), equal entry by
    entry what pirnsim records for the same configuration
    (platform-scenario.json);
  - at ready-to-boot the SMI handler receives the 40-byte communicate
    buffer naming the shared record, and the record and table it names
    equal the model's, pool addresses compared by what they point at;
  - nothing asserts or faults, and the boot gets there in time (a hang ends
    by time-out with a failed verdict naming the last step seen);
  - bad input: with the stand-in's token table left out, the firmware's PCD
    driver stops the boot with its assertion on the driver's first token.

    run_platform_test.py --package BUILD/efi/edk2/PirnBasePkg --hub BUILD/efi/image/PirnHubDxe.efi \
                         --work-dir DIR --pirnsim BUILD/tools/pirnsim

Exit status 0 when every check passes, 1 otherwise, 77 (skipped) where
QEMU cannot run. PIRN_EDK2_CACHE names the cache (default
${XDG_CACHE_HOME:-~/.cache}/pirn/edk2).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import uuid
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, HERE)
import edk2_cache  # noqa: E402
import edk2_platform  # noqa: E402

SKIP = 77
DRIVER_GUID = "18D50146-C0E9-4872-90E0-97EE86297C8C"
S3_SAVE_STATE = "E857CAF6-C046-45DC-BE3F-EE0765FBA887"
PCI_IO = "4CF5B200-68B8-4CA5-9EEC-B23E3F50029A"
READY_TO_LOCK = "60FF8964-E906-41D0-AFED-F241E974E08E"
HANDLER_GUID_BYTES = uuid.UUID("5C4061F0-D051-4F43-BC23-5E5E89B3CEC0").bytes_le
PCD_ASSERTION = "TokenNumber + 1 < mPcdTotalTokenCount + 1"
INSTANCE_BUSES = [0x00, 0x20, 0x40, 0x60]
LOCK_REGISTERS = [0x101311AC, 0x101313AC, 0x101315AC]

# The steps of a boot, in the order they come; a hang names the last one seen.
MILESTONES = [
    ("the platform-data stand-in ran", re.compile(r"PirnPlatformData: topology and debug-print")),
    ("S3 Save State installed", re.compile(r"InstallProtocolInterface: " + S3_SAVE_STATE)),
    ("PirnBaseDxe loaded", re.compile(r"Loading driver at .* PirnBaseDxe\.efi")),
    ("PirnBaseDxe entry done", re.compile(r"PIRNPRINT\|[0-9a-f]+\|KORVU_TP:\[B000A903\]", re.I)),
    ("first PCI I/O installed", re.compile(r"InstallProtocolInterface: " + PCI_IO)),
    ("SMM ready-to-lock", re.compile(r"InstallProtocolInterface: " + READY_TO_LOCK)),
    ("ready-to-boot hand-off", re.compile(r"PIRNPRINT\|[0-9a-f]+\|TevS3SaveCloseTableCallBack")),
    ("SMI handler report", re.compile(r"PIRNSMI\|END")),
]
FATAL = re.compile(r"ASSERT |!!!! .*Exception|ASSERT_EFI_ERROR")
PORT_WRITE = re.compile(r"memory_region_ops_write .*addr (0x[0-9a-f]+) value (0x[0-9a-f]+) size (\d+) name 'ioport80'")


class Boot:
    """One QEMU run of the built firmware, with its logs in a directory."""

    def __init__(self, fv_dir, work_dir, extra_args=(), timeout=240):
        self.fv_dir = fv_dir
        self.work_dir = work_dir
        self.extra_args = list(extra_args)
        self.timeout = timeout
        self.debug_log = os.path.join(work_dir, "debug.log")
        self.port_log = os.path.join(work_dir, "port80.log")
        self.port_writes = []

    def _read_trace(self, fifo):
        # QEMU's trace of every write is large: keep the port 0x80 ones only.
        with open(fifo, encoding="utf-8", errors="replace") as trace, \
                open(self.port_log, "w", encoding="utf-8") as out:
            for line in trace:
                match = PORT_WRITE.search(line)
                if match and len(self.port_writes) < 100000:
                    self.port_writes.append((int(match.group(1), 16), int(match.group(2), 16), int(match.group(3))))
                    out.write(line)

    def run(self, stop_when):
        os.makedirs(self.work_dir, exist_ok=True)
        for name in ("debug.log", "port80.log", "trace.fifo", "OVMF_VARS.fd"):
            path = os.path.join(self.work_dir, name)
            if os.path.exists(path):
                os.remove(path)
        shutil.copy(os.path.join(self.fv_dir, "OVMF_VARS.fd"), os.path.join(self.work_dir, "OVMF_VARS.fd"))
        disk = os.path.join(self.work_dir, "disk")
        os.makedirs(disk, exist_ok=True)
        fifo = os.path.join(self.work_dir, "trace.fifo")
        os.mkfifo(fifo)
        command = [
            "qemu-system-x86_64", "-machine", "q35,smm=on,accel=tcg", "-m", "512", "-smp", "1",
            "-display", "none", "-serial", "null", "-monitor", "none", "-nic", "none", "-no-reboot",
            "-global", "ICH9-LPC.disable_s3=0",
            "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={os.path.join(self.fv_dir, 'OVMF_CODE.fd')}",
            "-drive", f"if=pflash,format=raw,unit=1,file={os.path.join(self.work_dir, 'OVMF_VARS.fd')}",
            # An empty disk: the boot manager tries it, which signals ready-to-boot.
            "-drive", f"format=raw,file=fat:rw:{disk}",
            "-debugcon", f"file:{self.debug_log}", "-global", "isa-debugcon.iobase=0x402",
            "-d", "trace:memory_region_ops_write", "-D", fifo,
        ] + self.extra_args
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        reader = threading.Thread(target=self._read_trace, args=(fifo,), daemon=True)
        reader.start()
        started = time.monotonic()
        self.reason = "time-out"
        try:
            while time.monotonic() - started < self.timeout:
                time.sleep(0.5)
                text = self.text()
                if process.poll() is not None:
                    self.reason = f"QEMU ended with exit status {process.returncode}"
                    break
                if stop_when(text):
                    time.sleep(1.0)
                    self.reason = "done"
                    break
                if FATAL.search(text):
                    time.sleep(1.0)
                    self.reason = "the firmware stopped"
                    break
        finally:
            if process.poll() is None:
                process.kill()
            output = process.communicate()[0].decode("utf-8", "replace")
            reader.join(timeout=10)
        self.elapsed = time.monotonic() - started
        self.qemu_output = output
        return self.text()

    def text(self):
        try:
            with open(self.debug_log, encoding="utf-8", errors="replace") as handle:
                return handle.read()
        except FileNotFoundError:
            return ""

    def last_step(self):
        text = self.text()
        seen = "nothing (no firmware output)"
        for name, pattern in MILESTONES:
            if pattern.search(text):
                seen = name
        return seen

    def port80_dwords(self):
        """Port 0x80 writes; a 32-bit write shows as four byte writes at
        0x80 to 0x83, joined here into one value."""
        values, index, writes = [], 0, self.port_writes
        while index < len(writes):
            address, value, size = writes[index]
            if address == 0x80 and size == 1 and index + 3 < len(writes) and \
                    [w[0] for w in writes[index + 1:index + 4]] == [0x81, 0x82, 0x83]:
                values.append(sum(writes[index + k][1] << (8 * k) for k in range(4)))
                index += 4
            else:
                values.append(value)
                index += 1
        return values


class Verdict:
    def __init__(self):
        self.failures = 0

    def check(self, ok, what, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'} {what}" + (f": {detail}" if detail else ""))
        if not ok:
            self.failures += 1
        return ok


def line_of(lines, pattern, start=0):
    regex = re.compile(pattern)
    for index in range(start, len(lines)):
        if regex.search(lines[index]):
            return index
    return None


def check_normal_boot(boot, verdict):
    text = boot.text()
    lines = text.splitlines()
    if not verdict.check(boot.reason == "done", "the boot reaches the SMI handler's report",
                         f"{boot.reason} after {boot.elapsed:.0f} s; last step seen: {boot.last_step()}"):
        fatal = FATAL.search(text)
        if fatal:
            start = text.rfind("\n", 0, fatal.start()) + 1
            print("     " + "\n     ".join(text[start:].splitlines()[:12]))
    verdict.check(not FATAL.search(text), "nothing asserts or faults",
                  FATAL.search(text).group(0) if FATAL.search(text) else "")

    # Dispatch by name, under the dependency expression, in order.
    loading = line_of(lines, r"Loading driver at 0x[0-9A-Fa-f]+ EntryPoint=0x[0-9A-Fa-f]+ PirnBaseDxe\.efi")
    verdict.check(loading is not None, "the DXE core loads the driver by name",
                  lines[loading].strip() if loading is not None else "no 'Loading driver at ... PirnBaseDxe.efi'")
    # The last evaluation before the load is the one that let it run.
    evaluations = [index for index, line in enumerate(lines[:loading or 0])
                   if f"Evaluate DXE DEPEX for FFS({DRIVER_GUID})" in line]
    depex = evaluations[-1] if evaluations else None
    # Linked at base 0, the image is placed at once: no failed first try at
    # a preferred base between the DXE core's two lines about it.
    announced = line_of(lines, "Loading driver " + DRIVER_GUID)
    tries = [line.strip() for line in lines[announced:loading] if "ConvertPages: failed" in line] \
        if None not in (announced, loading) else ["no 'Loading driver " + DRIVER_GUID + "' line"]
    verdict.check(not tries, "the loader places the image without a failed first try", "; ".join(tries))
    if depex is not None:
        block = []
        for line in lines[depex + 1:depex + 12]:
            block.append(line.strip())
            if "RESULT" in line:
                break
        expected = ["PUSH GUID(11B34006-D85B-4D0A-A290-D5A571310EF7) = TRUE",
                    "PUSH GUID(13A3F0F6-264A-3EF0-F2E0-DEC512342F34) = TRUE", "AND",
                    "PUSH GUID(E857CAF6-C046-45DC-BE3F-EE0765FBA887) = TRUE", "AND", "END", "RESULT = TRUE"]
        verdict.check(block[-len(expected):] == expected, "the DXE core evaluates the driver's dependency expression",
                      " / ".join(block))
    else:
        verdict.check(False, "the DXE core evaluates the driver's dependency expression",
                      f"no 'Evaluate DXE DEPEX for FFS({DRIVER_GUID})'")
    s3 = line_of(lines, "InstallProtocolInterface: " + S3_SAVE_STATE)
    pci = line_of(lines, "InstallProtocolInterface: " + PCI_IO)
    lock = line_of(lines, "InstallProtocolInterface: " + READY_TO_LOCK)
    verdict.check(None not in (s3, loading, pci, lock) and s3 < loading < pci < lock,
                  "order: S3 Save State, the driver, first PCI I/O, SMM ready-to-lock",
                  f"debug-log lines {s3}, {loading}, {pci}, {lock}")

    # Start-up test points, on the real port 0x80 and as trace lines.
    dwords = boot.port80_dwords()
    verdict.check(dwords[:2] == [0xB000A902, 0xB000A903], "start-up test points 0xB000A902, 0xB000A903 on port 0x80",
                  f"{len(dwords)} port 0x80 writes, the first ones: {[hex(v) for v in dwords[:4]]}")
    boot.post_codes = dwords

    # The lock hook at the first PCI I/O installation, before ready-to-lock.
    hook = line_of(lines, r"PIRNPRINT\|[0-9a-f]+\|PirnBaseHookPciIO Entry")
    hook_exit = line_of(lines, r"PIRNPRINT\|[0-9a-f]+\|PirnBaseHookPciIO Exit")
    verdict.check(None not in (hook, pci, lock, hook_exit) and pci <= hook < hook_exit < lock,
                  "the lock hook runs at the first PCI I/O installation, before ready-to-lock",
                  f"lines: PCI I/O {pci}, hook {hook}..{hook_exit}, ready-to-lock {lock}")
    if None not in (hook, hook_exit):
        enters = [line for line in lines[hook:hook_exit] if "PirnBaseSetHwInitLock Enter" in line]
        verdict.check(len(enters) == len(INSTANCE_BUSES), "the lock hook reaches every hub instance",
                      f"{len(enters)} PirnBaseSetHwInitLock Enter lines for {len(INSTANCE_BUSES)} instances")

    check_hub(lines, loading, verdict)
    model, model_table = run_model(boot.pirnsim, boot.work_dir, verdict)
    if model is not None:
        want = [int(code["value"], 16) for section in model["sections"] for code in section.get("post_codes", [])]
        verdict.check(boot.post_codes == want, "every test point on port 0x80 as the model posts it, in order",
                      f"firmware {[hex(v) for v in boot.post_codes]}, model {[hex(v) for v in want]}")
        check_requests(lines, model, verdict)
        check_boot_script(lines, model, verdict)
    check_hand_off(lines, verdict, model, model_table)


def check_hub(lines, loading, verdict):
    armed = line_of(lines, r"^PIRNHUB\|ARMED\|")
    entry = line_of(lines, r"PIRNPRINT\|[0-9a-f]+\|KORVU_TP:\[B000A902\]", 0)
    not_armed = line_of(lines, r"^PIRNHUB\|NOT-ARMED")
    verdict.check(None not in (armed, loading, entry) and loading < armed < entry,
                  "the hub trap is armed when the driver's image is loaded, before its entry",
                  lines[not_armed].strip() if not_armed is not None else f"lines: loaded {loading}, armed {armed}, "
                  f"entry {entry}")
    refused = [line.strip() for line in lines if line.startswith(("PIRNHUB|REFUSED", "PIRNHUB|FAULT"))]
    stats = [line.strip().split("|") for line in lines if line.startswith("PIRNHUB|STATS|")]
    verdict.check(not refused and len(stats) == 1 and int(stats[0][2], 16) > 0 and stats[0][3:5] == ["0", "0"],
                  "the hub trap emulates the driver's accesses; none refused, none left to the firmware",
                  "; ".join(refused) or ("|".join(stats[0][2:]) if stats else "no statistics"))
    locks = {}
    for line in lines:
        if line.startswith("PIRNHUB|LOCK|"):
            _, _, bus, register, value = line.strip().split("|")
            locks[(int(bus, 16), int(register, 16))] = int(value, 16)
    expected = {(bus, register): 1 for bus in INSTANCE_BUSES for register in LOCK_REGISTERS}
    verdict.check(locks == expected, "every instance is locked in the hub model (the three lock bits set)",
                  ", ".join(f"bus 0x{b:02x} 0x{r:08X} = 0x{v:x}" for (b, r), v in sorted(locks.items())
                            if expected.get((b, r)) != v) or f"{len(locks)} registers reported")


def check_requests(lines, model, verdict):
    expected = [section["request"] for section in model["sections"] if section["kind"] == "request"]
    done = [line.strip().split("|") for line in lines if line.startswith("PIRNCLIENT|") and "|DONE|" in line]
    got = [(int(fields[3], 16), [int(word, 16) for word in fields[4:10]]) for fields in done]
    # No response in the model: the words are written only on success, and
    # the client's zeroed buffer must come back untouched.
    want = [(int(request["status"], 16),
             [int(word, 16) for word in request["response"]] if request["response"] is not None else [0] * 6)
            for request in expected]
    verdict.check(got == want, "the client's requests get the model's status and response words",
                  f"firmware {[(hex(s), [hex(w) for w in r]) for s, r in got]}, "
                  f"model {[(hex(s), [hex(w) for w in r]) for s, r in want]}")


def run_model(pirnsim, work_dir, verdict):
    """pirnsim on the same platform: its JSON report and the table it
    handed over."""
    report, table = os.path.join(work_dir, "model.json"), os.path.join(work_dir, "model-table.bin")
    result = subprocess.run([pirnsim, "--scenario", os.path.join(HERE, "platform-scenario.json"), "--json", report,
                             "--save-table", table], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            check=False)
    if not verdict.check(result.returncode == 0 and os.path.isfile(report), "pirnsim plays the same platform",
                         f"exit {result.returncode}: {result.stdout.strip()[-300:]}"):
        return None, None
    with open(report, encoding="utf-8") as handle:
        model = json.load(handle)
    with open(table, "rb") as handle:
        return model, handle.read()


# The S3 boot-script table as EDK2's S3 boot-script library stores it:
# packed entries, each starting with a 16-bit op code and an 8-bit length.
SCRIPT_TABLE_HEADER, SCRIPT_TERMINATE = 0xAA, 0xFF
SCRIPT_MEM_WRITE, SCRIPT_PCI2_WRITE, SCRIPT_MEM_POLL, SCRIPT_PCI2_POLL = 0x02, 0x0B, 0x0E, 0x10
WIDTH_BYTES = {0: 1, 1: 2, 2: 4, 3: 8}


def u(data, offset, size):
    return int.from_bytes(data[offset:offset + size], "little")


def decode_boot_script(data):
    """The entries of a boot-script table, in the form pirnsim reports
    them; entries of other kinds as ("other", op code)."""
    if len(data) < 3 or u(data, 0, 2) != SCRIPT_TABLE_HEADER:
        raise ValueError("no boot-script table header")
    entries, at = [], data[2]
    while at + 3 <= len(data):
        op, length = u(data, at, 2), data[at + 2]
        if op == SCRIPT_TERMINATE or length == 0:
            break
        entry = data[at:at + length]
        if op == SCRIPT_MEM_WRITE:
            width, count, address = u(entry, 3, 4), u(entry, 7, 4), u(entry, 11, 8)
            size = WIDTH_BYTES.get(width, 0)
            entries.append({"op": "MEM_WRITE", "width_bits": 8 * size, "address": address,
                            "value": u(entry, 19, size), "count": count})
        elif op == SCRIPT_PCI2_WRITE:
            width, count, address, segment = u(entry, 3, 4), u(entry, 7, 4), u(entry, 11, 8), u(entry, 19, 2)
            size = WIDTH_BYTES.get(width, 0)
            entries.append({"op": "PCI_WRITE", "width_bits": 8 * size, "segment": segment, "address": address,
                            "value": u(entry, 21, size), "count": count})
        elif op == SCRIPT_MEM_POLL:
            width, address, duration, loops = u(entry, 3, 4), u(entry, 7, 8), u(entry, 15, 8), u(entry, 23, 8)
            size = WIDTH_BYTES.get(width, 0)
            entries.append({"op": "MEM_POLL", "width_bits": 8 * size, "address": address,
                            "data": u(entry, 31, size), "mask": u(entry, 31 + size, size),
                            "duration": duration, "loops": loops})
        elif op == SCRIPT_PCI2_POLL:
            width, address, segment, delay = u(entry, 3, 4), u(entry, 7, 8), u(entry, 15, 2), u(entry, 17, 8)
            size = WIDTH_BYTES.get(width, 0)
            entries.append({"op": "PCI_POLL", "width_bits": 8 * size, "segment": segment, "address": address,
                            "data": u(entry, 25, size), "mask": u(entry, 25 + size, size), "delay": delay})
        else:
            entries.append({"op": "other", "code": op})
        at += length
    return entries


def hub_entry(entry):
    """Whether a boot-script entry addresses a hub's index or data register
    (device 0, function 0 of a hub bus), in either form."""
    address = entry.get("address")
    if address is None:
        return False
    if entry["op"] in ("PCI_WRITE", "PCI_POLL"):
        return entry["segment"] == 0 and (address >> 24) & 0xFF in INSTANCE_BUSES and \
            address & 0xFFFFFFFF00FFFF00 == 0 and address & 0xFF in (0xB8, 0xBC)
    return address >> 28 == 0xE and (address >> 20) & 0xFF in INSTANCE_BUSES and address & 0xFFFFF in (0xB8, 0xBC)


def model_entry(entry):
    """pirnsim's JSON form of a resume entry, with numbers as numbers."""
    return {key: int(value, 16) if isinstance(value, str) and value.startswith("0x") else value
            for key, value in entry.items()}


def script_bytes(lines):
    data = bytearray()
    ended = False
    for line in lines:
        if not line.startswith("PIRNSCRIPT|"):
            continue
        fields = line.strip().split("|")
        if fields[1] == "END":
            ended = True
            break
        offset = int(fields[1], 16)
        if offset != len(data):
            raise ValueError(f"boot-script dump skips from 0x{len(data):x} to 0x{offset:x}")
        data += bytes.fromhex(fields[2])
    if not ended:
        raise ValueError("the boot-script dump did not end")
    return bytes(data)


def check_boot_script(lines, model, verdict):
    try:
        entries = decode_boot_script(script_bytes(lines))
    except ValueError as error:
        verdict.check(False, "the firmware's boot script decodes", str(error))
        return
    ours = [entry for entry in entries if hub_entry(entry)]
    expected = [model_entry(entry) for entry in model["resume_script"]]
    got = [{key: entry.get(key) for key in want} for entry, want in zip(ours, expected)] + ours[len(expected):]
    counts_ok = all(entry.get("count", 1) == 1 for entry in ours)
    first_difference = next((index for index, (a, b) in enumerate(zip(got, expected)) if a != b), None)
    detail = f"{len(ours)} hub entries in the firmware's script of {len(entries)}, {len(expected)} in the model's"
    if first_difference is not None:
        detail += f"; entry {first_difference + 1}: firmware {ours[first_difference]}, model {expected[first_difference]}"
    verdict.check(got == expected and counts_ok and len(expected) > 0,
                  "the driver's entries in the firmware's boot script equal the model's, entry by entry", detail)


def check_hand_off(lines, verdict, model=None, model_table=None):
    buffers = [line.split("|") for line in lines if line.startswith("PIRNSMI|BUFFER|")]
    records = [line.split("|") for line in lines if line.startswith("PIRNSMI|RECORD|")]
    tables = [line.split("|") for line in lines if line.startswith("PIRNSMI|TABLE|")]
    if not verdict.check(len(buffers) == 1 and len(records) == 1, "the SMI handler is called once with the buffer",
                         f"{len(buffers)} buffer and {len(records)} record reports"):
        return
    buffer = bytes.fromhex(buffers[0][3])
    record_address = int(records[0][2], 16)
    record = bytes.fromhex(records[0][3])
    expected = HANDLER_GUID_BYTES + (16).to_bytes(8, "little") + (1).to_bytes(4, "little") + bytes(4) + \
        record_address.to_bytes(8, "little")
    verdict.check(buffer == expected, "the 40-byte communicate buffer: handler GUID, 16, 1, zero, the record",
                  buffer.hex())
    table_address = int.from_bytes(record[8:16], "little")
    verdict.check(record[0] == 1 and record[1] == 0 and int.from_bytes(record[16:20], "little") == 2,
                  "the shared record during the hand-off: script locked, table open, one driver",
                  record.hex())
    table = bytearray()
    size = None
    for fields in tables:
        if int(fields[2], 16) != table_address:
            continue
        size = int(fields[3], 16)
        offset = int(fields[4], 16)
        if len(table) < offset:
            table += bytes(offset - len(table))
        table[offset:offset + len(fields[5]) // 2] = bytes.fromhex(fields[5])
    if not verdict.check(size is not None, "the table the record names reaches the handler",
                         f"table at 0x{table_address:x}"):
        return
    table += bytes(size + 4 - len(table))
    header_ok = table[:4] == b"TS3T" and int.from_bytes(table[4:8], "little") == 1 and \
        table[8:0x20] == bytes(24) and int.from_bytes(table[0x20:0x28], "little") == 0x4000
    next_record = int.from_bytes(table[0x28:0x30], "little")
    verdict.check(header_ok and size == 0x4000, "the table header: TS3T, 1, size 0x4000", table[:0x30].hex())
    verdict.check(int.from_bytes(table[size:size + 4], "little") == 0x01558844, "the end marker 0x01558844 at 0x4000")
    verdict.check(0x30 <= next_record <= size - 2 and table[next_record:next_record + 2] == b"\xff\xff",
                  "the terminator 0xFFFF at the next-record offset", f"next-record offset 0x{next_record:x}")
    if model is None or model_table is None:
        return
    # The model's hand-off: the same buffer but for the record's address;
    # the record and the table are compared by their bytes.
    model_buffer = bytes(model["handoff"]["buffer"])
    verdict.check(model["handoff"]["delivered"] and model_buffer[:0x20] == buffer[:0x20],
                  "the communicate buffer equals the model's (but for the record's address)",
                  f"firmware {buffer[:0x20].hex()}, model {model_buffer[:0x20].hex()}")
    table_bytes = bytes(table[:size + 4])
    first = next((index for index in range(min(len(table_bytes), len(model_table)))
                  if table_bytes[index] != model_table[index]), None)
    verdict.check(table_bytes == model_table, "the table's bytes equal the model's",
                  f"{len(table_bytes)} and {len(model_table)} bytes" +
                  (f", first difference at 0x{first:x}" if first is not None else ""))


def check_missing_tokens(boot, verdict):
    text = boot.text()
    lines = text.splitlines()
    assertion = line_of(lines, re.escape(PCD_ASSERTION))
    loading = line_of(lines, r"Loading driver at .* PirnBaseDxe\.efi")
    verdict.check(assertion is not None and loading is not None and loading < assertion,
                  "without the token table the PCD driver asserts on the driver's first token",
                  lines[assertion].strip() if assertion is not None else f"{boot.reason}; last: {boot.last_step()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--package", required=True, help="the assembled PirnBasePkg")
    parser.add_argument("--hub", required=True, help="the hub stand-in's image, PirnHubDxe.efi")
    parser.add_argument("--work-dir", required=True, help="directory for the logs")
    parser.add_argument("--cache", default=os.environ.get("PIRN_EDK2_CACHE") or edk2_cache.default_cache())
    parser.add_argument("--timeout", type=float, default=240, help="seconds one boot may take")
    parser.add_argument("--pirnsim", required=True, help="the pirnsim program, to play the same platform")
    args = parser.parse_args()
    if not shutil.which("qemu-system-x86_64"):
        print("SKIPPED: qemu-system-x86_64 not found")
        return SKIP
    work_dir = os.path.abspath(args.work_dir)
    os.makedirs(work_dir, exist_ok=True)
    try:
        fv_dir, elapsed = edk2_platform.build(os.path.abspath(args.package), os.path.abspath(args.hub),
                                              os.path.abspath(args.cache),
                                              log=os.path.join(work_dir, "build.log"))
    except edk2_cache.SetupError as error:
        print(f"FAIL edk2 set-up: {error}")
        return 1
    except edk2_platform.PlatformError as error:
        print(f"FAIL {error}")
        return 1
    print(f"platform built in {elapsed:.0f} s: {fv_dir}")
    verdict = Verdict()

    boot = Boot(fv_dir, os.path.join(work_dir, "boot"), timeout=args.timeout)
    boot.pirnsim = os.path.abspath(args.pirnsim)
    boot.run(lambda text: "PIRNSMI|END" in text)
    print(f"boot: {boot.reason} after {boot.elapsed:.0f} s (logs in {boot.work_dir})")
    check_normal_boot(boot, verdict)

    bad = Boot(fv_dir, os.path.join(work_dir, "no-token-table"),
               extra_args=["-fw_cfg", "name=opt/pirn/no-token-table,string=1"], timeout=args.timeout)
    bad.run(lambda text: PCD_ASSERTION in text)
    print(f"boot without the token table: {bad.reason} after {bad.elapsed:.0f} s (logs in {bad.work_dir})")
    check_missing_tokens(bad, verdict)

    print("PASS" if not verdict.failures else f"{verdict.failures} check(s) failed")
    return 1 if verdict.failures else 0


if __name__ == "__main__":
    sys.exit(main())
