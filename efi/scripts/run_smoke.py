#!/usr/bin/env python3
"""Boots the smoke-test application in OVMF under QEMU and reports its verdict.

The application (PirnSmoke.efi) is placed as \\EFI\\BOOT\\BOOTX64.EFI on a FAT
disk next to the driver image (PirnBaseDxe.efi); the firmware boots it, it
loads and starts the driver, exercises it, reports each check on the debug
console (I/O port 0xE9) and ends QEMU through the isa-debug-exit device
(I/O port 0xF4): value 0 for a pass, 1 for a failure, which QEMU turns into
the exit codes 1 and 3.

Every write to I/O ports 0x80 and 0xE0 is captured through QEMU's memory
write trace (-d trace:memory_region_ops_write), read as it is written from
a FIFO: a 32-bit write to port 0x80 shows there as four byte writes at 0x80
to 0x83 of the region "ioport80", which are joined again. The test points
written to port 0x80 must be the test points of the driver's trace lines,
in order. A malformed trace line for these ports, or no capture at all, is
a failure.

With --halt the application lets an assertion site fail with assertions
enabled (the ready-to-boot communicate buffer is null: code 0x000A0847),
in hardware mode as QEMU's CPUID gives it. The run checks 0xDEAD on port
0xE0, the code on port 0x80 and the first two full rounds of the marquee
(six windows each) on port 0x80, then stops QEMU.

With --silent the controller on bus 0x20 takes the checksum request and
never answers: the driver waits without end, the run ends by the time-out,
and the verdict must name the request. The run passes when it does.

Exit status: 0 pass, 1 failure, 77 skipped (QEMU or OVMF not installed;
the reason is printed). Environment overrides: PIRN_QEMU (the emulator),
PIRN_OVMF_CODE and PIRN_OVMF_VARS (the firmware and its variable store
template).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
QEMU_EXIT_PASS = (0 << 1) | 1
QEMU_EXIT_FAIL = (1 << 1) | 1
PASS_LINE = "PIRN SMOKE: PASS"
OVMF_PAIRS = [
    ("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"),
    ("/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/OVMF/OVMF_VARS.fd"),
    ("/usr/share/edk2/ovmf/OVMF_CODE.fd", "/usr/share/edk2/ovmf/OVMF_VARS.fd"),
]
HALT_CODE = 0x000A0847
HALT_MODE_FILE = "PirnSmokeHalt.txt"
SILENT_MODE_FILE = "PirnSmokeSilent.txt"
SILENT_VERDICT = "controller never answered: bus 0x20, message 0x10"
TRACE_LINE = re.compile(r"memory_region_ops_write .*\baddr 0x([0-9a-fA-F]+) value 0x([0-9a-fA-F]+) size (\d+) name '([^']*)'")
TEST_POINT_LINE = re.compile(r"\| TP +KORVU_TP:\[([0-9A-F]{8})\]")
HOW_TO_ENABLE = "install QEMU and OVMF (Debian: apt-get install qemu-system-x86 ovmf) to run it"


def find_firmware():
    code, variables = os.environ.get("PIRN_OVMF_CODE"), os.environ.get("PIRN_OVMF_VARS")
    if code or variables:
        if code and variables and os.path.isfile(code) and os.path.isfile(variables):
            return code, variables
        return None
    for code, variables in OVMF_PAIRS:
        if os.path.isfile(code) and os.path.isfile(variables):
            return code, variables
    return None


def marquee_windows(code):
    """The six port-0x80 windows of one marquee round for an assertion code."""
    ring = (0xDEAD << 48) | (code << 16)
    windows = []
    for _ in range(6):
        ring = ((ring << 8) | (ring >> 56)) & 0xFFFFFFFFFFFFFFFF
        windows.append(ring & 0xFFFFFFFF)
    return windows


class PortCapture:
    """Reads QEMU's write trace from a FIFO as it is written and keeps the
    writes to ports 0x80 (joined from their byte lanes) and 0xE0.

    writes: (port, width, value) in order. problems: malformed or broken
    sequences. stop_when: a predicate on writes; when it holds, done is set.
    """

    def __init__(self, path, stop_when=None, limit=100000):
        self.path = path
        self.writes = []
        self.problems = []
        self.lines = 0
        self.stop_when = stop_when
        self.limit = limit
        self.done = threading.Event()
        self.opened = threading.Event()
        self._pending = None  # [port, bytes so far]
        self.stopping = False  # set before QEMU is stopped: a cut-off last write is no fault
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _flush(self):
        if self._pending is not None:
            port, lanes = self._pending
            value = 0
            for index, byte in enumerate(lanes):
                value |= byte << (8 * index)
            if len(lanes) not in (1, 2, 4):
                self.problems.append(f"port 0x{port:X}: a write of {len(lanes)} byte lanes")
            self.writes.append((port, len(lanes), value))
            self._pending = None
            if self.stop_when is not None and self.stop_when(self.writes):
                self.done.set()

    def _line(self, line):
        if "memory_region_ops_write" not in line:
            return
        self.lines += 1
        match = TRACE_LINE.search(line)
        if match is None:
            if "ioport80" in line or "addr 0xe0 " in line:
                self.problems.append(f"malformed trace line: {line.strip()[:160]}")
            return
        address, value, size, name = int(match.group(1), 16), int(match.group(2), 16), int(match.group(3)), match.group(4)
        if name == "ioport80":
            if not 0x80 <= address <= 0x83 or size != 1 or value > 0xFF:
                self.problems.append(f"ioport80 write not a byte lane of 0x80..0x83: {line.strip()[:160]}")
                return
            lane = address - 0x80
            if lane == 0:
                self._flush()
                self._pending = [0x80, [value]]
            elif self._pending is not None and len(self._pending[1]) == lane:
                self._pending[1].append(value)
            else:
                self.problems.append(f"ioport80 byte lane {lane} out of order: {line.strip()[:160]}")
            if self._pending is not None and len(self._pending[1]) == 4:
                self._flush()
            return
        if address in (0xE0, 0xE1, 0xE2, 0xE3) and not name.startswith("pc.ram") and name != "system":
            self._flush()
            # Port 0xE0 has no device: the write reaches the I/O space as a whole.
            if address == 0xE0 and size in (1, 2, 4):
                self.writes.append((0xE0, size, value & ((1 << (8 * size)) - 1)))
                if self.stop_when is not None and self.stop_when(self.writes):
                    self.done.set()
            else:
                self.problems.append(f"port 0xE0 write of an unexpected form: {line.strip()[:160]}")

    def _run(self):
        try:
            with open(self.path, encoding="utf-8", errors="replace") as handle:
                self.opened.set()
                for line in handle:
                    self._line(line)
                    if len(self.writes) > self.limit:
                        self.problems.append(f"more than {self.limit} port writes captured")
                        self.done.set()
                        break
        except OSError as error:
            self.problems.append(f"trace FIFO: {error}")
        finally:
            if self.stopping and self._pending is not None and len(self._pending[1]) < 4:
                self._pending = None
            self._flush()
            self.opened.set()
            self.done.set()

    def join(self, timeout):
        self._thread.join(timeout)


def qemu_command(qemu, code, variables, esp, debugcon, work_dir, trace):
    """The emulator's command line for a run off the disk tree ESP: the
    debug console into DEBUGCON, the firmware's serial log into WORK_DIR, and
    QEMU's port-write trace into TRACE (a FIFO the caller reads)."""
    return [
        # TCG, not KVM: the driver reads AMD model-specific registers, which
        # the emulator answers with 0 but a host processor may refuse.
        qemu, "-machine", "pc", "-accel", "tcg", "-m", "256", "-nodefaults", "-display", "none", "-no-reboot", "-net", "none",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
        "-drive", f"if=pflash,format=raw,unit=1,file={variables}",
        "-drive", f"format=raw,file=fat:rw:{esp}",
        "-chardev", f"file,id=debugcon,path={debugcon}",
        "-device", "isa-debugcon,iobase=0xe9,chardev=debugcon",
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-serial", f"file:{os.path.join(work_dir, 'firmware.log')}",
        "-d", "trace:memory_region_ops_write", "-D", trace,
    ]


def prepare(work_dir, driver, app, vars_template, halt=False, silent=False):
    """A fresh disk tree and a fresh variable store for this run."""
    esp = os.path.join(work_dir, "esp")
    shutil.rmtree(esp, ignore_errors=True)
    os.makedirs(os.path.join(esp, "EFI", "BOOT"))
    shutil.copyfile(app, os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
    shutil.copyfile(driver, os.path.join(esp, "PirnBaseDxe.efi"))
    for wanted, name in ((halt, HALT_MODE_FILE), (silent, SILENT_MODE_FILE)):
        if wanted:
            with open(os.path.join(esp, name), "w", encoding="ascii") as handle:
                handle.write("on\n")
    variables = os.path.join(work_dir, "OVMF_VARS.fd")
    shutil.copyfile(vars_template, variables)
    for log in ("debugcon.log", "firmware.log"):
        path = os.path.join(work_dir, log)
        if os.path.exists(path):
            os.remove(path)
    return esp, variables


def check_test_points(capture, log):
    """The test points on port 0x80 are those of the trace lines, in order."""
    traced = [int(value, 16) for value in TEST_POINT_LINE.findall(log)]
    posted = [value for port, width, value in capture.writes if port == 0x80]
    widths = sorted({width for port, width, value in capture.writes if port == 0x80})
    print(f"port 0x80: {len(posted)} writes (widths {widths}); trace lines: {len(traced)} test points")
    if not traced:
        print("FAIL: no test point in the trace lines")
        return False
    if posted != traced:
        for index in range(max(len(posted), len(traced))):
            left = posted[index] if index < len(posted) else None
            right = traced[index] if index < len(traced) else None
            if left != right:
                low, high = max(0, index - 3), index + 4
                print(f"FAIL: port 0x80 and the trace lines differ at test point {index}:")
                print("  port 0x80:   " + " ".join(f"0x{value:08X}" for value in posted[low:high]))
                print("  trace lines: " + " ".join(f"0x{value:08X}" for value in traced[low:high]))
                break
        return False
    if any(width != 4 for port, width, value in capture.writes if port == 0x80):
        print("FAIL: a test point was not one doubleword write")
        return False
    print("port 0x80 test points equal the trace lines' test points, in order")
    return True


def halt_complete(writes):
    """0xDEAD on port 0xE0, then the code and two marquee rounds on 0x80."""
    return halt_verdict(writes)[0] is not None


def halt_verdict(writes):
    """(True/False, text) once decidable, (None, text) while incomplete."""
    expected = marquee_windows(HALT_CODE) * 2
    dead = [index for index, (port, width, value) in enumerate(writes) if port == 0xE0]
    if not dead:
        return None, "no write to port 0xE0 yet"
    first = dead[0]
    port, width, value = writes[first]
    if (width, value) != (2, 0xDEAD):
        return False, f"port 0xE0 got a {width}-byte write of 0x{value:X}, expected the word 0xDEAD"
    after = [(w, v) for p, w, v in writes[first + 1:] if p == 0x80]
    if not after:
        return None, "no port-0x80 write after 0xDEAD yet"
    if after[0] != (4, HALT_CODE):
        return False, f"port 0x80 after 0xDEAD: 0x{after[0][1]:X} ({after[0][0]} bytes), expected 0x{HALT_CODE:08X}"
    rounds = after[1:1 + len(expected)]
    for index, (width, value) in enumerate(rounds):
        if (width, value) != (4, expected[index]):
            return False, (f"marquee window {index} (round {index // 6 + 1}): 0x{value:08X} ({width} bytes), "
                           f"expected 0x{expected[index]:08X}")
    if len(rounds) < len(expected):
        return None, f"{len(rounds)} of {len(expected)} marquee windows so far"
    return True, ("0xDEAD on port 0xE0, 0x%08X on port 0x80, then two rounds: " % HALT_CODE +
                  " ".join(f"0x{value:08X}" for value in expected[:6]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True, help="PirnBaseDxe.efi")
    parser.add_argument("--app", required=True, help="PirnSmoke.efi")
    parser.add_argument("--work-dir", required=True, help="scratch directory for the disk and the logs")
    parser.add_argument("--timeout", type=float, default=90.0, help="seconds before the run counts as hung")
    parser.add_argument("--halt", action="store_true", help="the assertion-halt run (see above)")
    parser.add_argument("--silent", action="store_true", help="the run with a controller that never answers")
    args = parser.parse_args()

    qemu = shutil.which(os.environ.get("PIRN_QEMU", "qemu-system-x86_64"))
    if qemu is None:
        print(f"SKIPPED: qemu-system-x86_64 not found; {HOW_TO_ENABLE}")
        return SKIP
    firmware = find_firmware()
    if firmware is None:
        print(f"SKIPPED: OVMF firmware (OVMF_CODE/OVMF_VARS) not found; {HOW_TO_ENABLE}")
        return SKIP
    for image in (args.driver, args.app):
        if not os.path.isfile(image):
            print(f"FAIL: {image} does not exist")
            return 1

    os.makedirs(args.work_dir, exist_ok=True)
    esp, variables = prepare(args.work_dir, args.driver, args.app, firmware[1], halt=args.halt,
                            silent=args.silent)
    debugcon = os.path.join(args.work_dir, "debugcon.log")
    fifo_dir = tempfile.mkdtemp(prefix="pirn-trace-")
    fifo = os.path.join(fifo_dir, "trace.fifo")
    os.mkfifo(fifo)
    capture = PortCapture(fifo, stop_when=halt_complete if args.halt else None)
    command = qemu_command(qemu, firmware[0], variables, esp, debugcon, args.work_dir, fifo)
    print("+ " + " ".join(command), flush=True)
    started = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = []
    reader = threading.Thread(target=lambda: output.append(process.stdout.read()), daemon=True)
    reader.start()
    hung = stopped = False
    while process.poll() is None:
        if args.halt and capture.done.is_set():
            stopped = True
            break
        if time.monotonic() - started > args.timeout:
            hung = True
            break
        time.sleep(0.05)
    if hung or stopped:
        capture.stopping = True
        process.kill()
    status = process.wait()
    reader.join(5)
    capture.join(10)
    shutil.rmtree(fifo_dir, ignore_errors=True)
    elapsed = time.monotonic() - started
    emulator_output = b"".join(output).decode(errors="replace").strip()

    log = ""
    if os.path.exists(debugcon):
        with open(debugcon, encoding="utf-8", errors="replace") as handle:
            log = handle.read()
    print("---- debug console ----")
    print(log.rstrip())
    print("-----------------------")
    if emulator_output:
        print(f"emulator: {emulator_output[:2000]}")
    print(f"run time {elapsed:.1f} s; {capture.lines} trace lines, {len(capture.writes)} writes to ports 0x80 and 0xE0")
    for problem in capture.problems[:10]:
        print(f"trace: {problem}")

    if capture.problems:
        print("FAIL: the port trace is malformed")
        return 1
    if capture.lines == 0:
        print("FAIL: no port write was captured")
        return 1
    if args.halt:
        verdict, text = halt_verdict(capture.writes)
        if verdict:
            print(f"PASS: {text}")
            return 0
        print(f"FAIL: {text}" + (f" (QEMU ended with status {status})" if not stopped else ""))
        return 1
    if hung:
        silent = re.findall(r"PIRN SMOKE: (controller never answered: .*)", log)
        requests = re.findall(r"PIRN SMOKE: (request: .*)", log)
        verdict = f"no verdict within {args.timeout:.0f} s; " + (
            silent[-1] + (f" ({requests[-1]})" if requests else "") if silent else "firmware or driver hung")
        print(f"FAIL: {verdict}")
        if args.silent and silent and silent[-1] == SILENT_VERDICT and requests:
            print("PASS: the silent controller ended the run by the time-out, with a verdict naming the request")
            return 0
        return 1
    if args.silent:
        print("FAIL: the run with a silent controller ended by itself")
        return 1
    ports_ok = check_test_points(capture, log)
    if status == QEMU_EXIT_PASS and PASS_LINE in log and ports_ok:
        print("PASS")
        return 0
    if status == QEMU_EXIT_FAIL:
        print("FAIL: the smoke test reported a failure")
    elif status != QEMU_EXIT_PASS:
        print(f"FAIL: QEMU ended with status {status} without a verdict")
    return 1


if __name__ == "__main__":
    sys.exit(main())
