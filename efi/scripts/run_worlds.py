#!/usr/bin/env python3
"""Plays one scenario in both worlds and compares what the driver did.

The scenario file (pirnsim's format) is played by the host model
(pirn_world_model) and, through the smoke application, by the real driver
image inside OVMF under QEMU, the hubs of segment 0 served there by the hub
trap. The application reads the platform and the steps from
\\PirnWorlds.txt, which this script writes from the scenario. Both worlds
write what the driver did as "W " lines; the test points of the real world
are taken from the real port 0x80 (QEMU's write trace).

Compared, in order: every hub configuration access (read or write, width,
address, value); the test points (port 0x80, width and value); the trace
lines with their filter values; the PCD calls (accessor and token); the
request results; the 40-byte communicate buffer, the shared record and the
resume table handed to SMM. Pool addresses differ between the worlds by
nature: the buffer's record pointer and the record's table pointer are
compared by what they point at (the address the driver published for the
record and for the table, tokens 1345 and 1346), never skipped.

Where real firmware cannot match the model: by the time an application runs
the firmware has passed SMM ready-to-lock and locked its S3 boot script, so
the scenario must begin with ready_to_lock (the model installs it before the
driver starts too), no request can come before it, and nothing reaches the
S3 Save State script in either world; what remains is compared.

A difference is reported as the first differing entry of its kind with a
few entries of context on each side. Exit status: 0 the same, 1 a
difference or a failed run, 2 bad usage, 77 skipped (QEMU or OVMF missing).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_smoke  # noqa: E402

CONTEXT = 3
WORLDS_FILE = "PirnWorlds.txt"


def number(value):
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    return int(value, 0)


def worlds_file(scenario):
    """The application's \\PirnWorlds.txt for a scenario, or raises ValueError."""
    platform = scenario.get("platform", {})
    lines = []
    for instance in platform.get("instances", []):
        segment, bus = number(instance.get("segment", 0)), number(instance["bus"])
        lines.append(f"instance {number(instance['id'])} 0x{(segment << 28) | (bus << 20):08X}")
        for register, value in instance.get("power_on", {}).items():
            lines.append(f"power_on 0x{bus:02X} 0x{number(register):08X} 0x{number(value):08X}")
    controller = platform.get("controller", {})
    if set(controller) - {"latency"}:
        raise ValueError("the application's controllers take only a latency: " + ", ".join(sorted(controller)))
    lines.append(f"latency {number(controller.get('latency', 2))}")
    for token, value in platform.get("pcd", {}).items():
        lines.append(f"pcd {int(token, 0)} 0x{number(value):X}")
    steps = scenario.get("steps", [])
    if not steps or steps[0].get("step") != "ready_to_lock":
        raise ValueError("the first step must be ready_to_lock: real firmware has passed it before an application runs")
    for step in steps[1:]:
        kind = step.get("step")
        if kind == "request":
            args = [number(value) for value in step.get("args", [0] * 6)]
            if step.get("repeat", 1) != 1 or step.get("image", 0) != 0:
                raise ValueError("requests play once, through image 0")
            lines.append(f"request {number(step['instance'])} 0x{number(step['message']):X} " +
                         " ".join(f"0x{value:X}" for value in args))
        elif kind in ("pci_io", "ready_to_boot"):
            lines.append(kind)
        else:
            raise ValueError(f"step {kind!r} has no counterpart in real firmware after start-up")
    return "\n".join(lines) + "\n"


def parse_record(lines):
    """The W lines of one world, by kind."""
    record = {"cfg": [], "port": [], "trace": [], "pcd": [], "request": [], "handoff": [],
              "buffer": {}, "record": {}, "table": {}}
    for line in lines:
        if not line.startswith("W "):
            continue
        kind, _, rest = line[2:].partition(" ")
        if kind in ("buffer", "record", "table"):
            first, _, second = rest.partition(" ")
            record[kind][first] = second
        elif kind in record:
            record[kind].append(rest.rstrip("\r"))
        else:
            record.setdefault("unknown", []).append(line)
    return record


def block_bytes(chunks):
    """Bytes of a block written as 32-byte hex lines (zero lines left out)."""
    size = int(chunks.get("size", "0x0"), 16)
    data = bytearray(size)
    for offset, text in chunks.items():
        if offset == "size":
            continue
        at = int(offset, 16)
        data[at:at + len(text) // 2] = bytes.fromhex(text)
    return bytes(data)


def handoff_entries(record):
    """The hand-off as comparable entries, pointers replaced by what they point at."""
    facts = dict(line.split(" ", 1) for line in record["handoff"] if " " in line)
    entries = [line for line in record["handoff"] if not line.startswith(("record_address", "table_address"))]
    if "record_address" not in facts:
        return entries
    record_address = int(facts["record_address"], 16)
    table_address = int(facts["table_address"], 16)

    def pointer(value, target, name):
        return f"<{name}>" if value == target and value != 0 else f"0x{value:X} (not the {name})"

    buffer = block_bytes(record["buffer"])
    if len(buffer) == 40:
        entries.append("buffer 0x00 " + buffer[:32].hex())
        entries.append("buffer 0x20 PrivateData " + pointer(int.from_bytes(buffer[32:40], "little"), record_address,
                                                            "published record"))
    else:
        entries.append(f"buffer of {len(buffer)} bytes")
    shared = block_bytes(record["record"])
    if len(shared) == 24:
        entries.append("record 0x00 " + shared[:8].hex())
        entries.append("record 0x08 Table " + pointer(int.from_bytes(shared[8:16], "little"), table_address,
                                                      "published table"))
        entries.append("record 0x10 " + shared[16:].hex())
    else:
        entries.append(f"record of {len(shared)} bytes")
    table = block_bytes(record["table"])
    entries.append(f"table size 0x{len(table):X}")
    for offset in range(0, len(table), 32):
        entries.append(f"table 0x{offset:04X} " + table[offset:offset + 32].hex())
    return entries


def first_difference(name, model, real):
    """None when equal, else a report of the first differing entry."""
    if model == real:
        return None
    index = next((i for i in range(min(len(model), len(real))) if model[i] != real[i]), min(len(model), len(real)))
    low, high = max(0, index - CONTEXT), index + CONTEXT + 1
    text = [f"{name}: first difference at entry {index} (model {len(model)} entries, OVMF {len(real)})"]
    for label, entries in (("model", model), ("OVMF ", real)):
        for at in range(low, min(high, len(entries))):
            mark = ">" if at == index else " "
            text.append(f"  {label} {mark} #{at}: {entries[at]}")
        if index >= len(entries):
            text.append(f"  {label} > #{index}: (none)")
    return "\n".join(text)


def run_model(model, scenario_path):
    completed = subprocess.run([model, scenario_path], capture_output=True, text=True, timeout=120)
    if completed.returncode != 0:
        raise RuntimeError(f"the model failed ({completed.returncode}): {completed.stderr.strip()}")
    return completed.stdout.splitlines()


def run_ovmf(qemu, firmware, args, text):
    """Boots the application with \\PirnWorlds.txt; returns (log, capture, status, hung)."""
    esp, variables = run_smoke.prepare(args.work_dir, args.driver, args.app, firmware[1])
    with open(os.path.join(esp, WORLDS_FILE), "w", encoding="ascii") as handle:
        handle.write(text)
    debugcon = os.path.join(args.work_dir, "debugcon.log")
    fifo_dir = tempfile.mkdtemp(prefix="pirn-worlds-")
    fifo = os.path.join(fifo_dir, "trace.fifo")
    os.mkfifo(fifo)
    capture = run_smoke.PortCapture(fifo)
    command = run_smoke.qemu_command(qemu, firmware[0], variables, esp, debugcon, args.work_dir, fifo)
    print("+ " + " ".join(command), flush=True)
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    hung = False
    try:
        status = process.wait(timeout=args.timeout)
    except subprocess.TimeoutExpired:
        hung = True
        capture.stopping = True
        process.kill()
        status = process.wait()
    capture.join(10)
    shutil.rmtree(fifo_dir, ignore_errors=True)
    log = ""
    if os.path.exists(debugcon):
        with open(debugcon, encoding="utf-8", errors="replace") as handle:
            log = handle.read()
    return log, capture, status, hung


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True, help="PirnBaseDxe.efi")
    parser.add_argument("--app", required=True, help="PirnSmoke.efi")
    parser.add_argument("--model", required=True, help="pirn_world_model")
    parser.add_argument("--scenario", required=True, help="the scenario both worlds play")
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--model-record", help="compare this model record instead of running the model")
    args = parser.parse_args()

    qemu = shutil.which(os.environ.get("PIRN_QEMU", "qemu-system-x86_64"))
    if qemu is None:
        print(f"SKIPPED: qemu-system-x86_64 not found; {run_smoke.HOW_TO_ENABLE}")
        return run_smoke.SKIP
    firmware = run_smoke.find_firmware()
    if firmware is None:
        print(f"SKIPPED: OVMF firmware (OVMF_CODE/OVMF_VARS) not found; {run_smoke.HOW_TO_ENABLE}")
        return run_smoke.SKIP
    try:
        with open(args.scenario, encoding="utf-8") as handle:
            scenario = json.load(handle)
        text = worlds_file(scenario)
    except (OSError, ValueError, KeyError) as error:
        print(f"FAIL: {args.scenario}: {error}")
        return 1
    os.makedirs(args.work_dir, exist_ok=True)

    started = time.monotonic()
    try:
        if args.model_record:
            with open(args.model_record, encoding="utf-8") as handle:
                model_lines = handle.read().splitlines()
        else:
            model_lines = run_model(args.model, args.scenario)
    except (OSError, RuntimeError, subprocess.TimeoutExpired) as error:
        print(f"FAIL: {error}")
        return 1
    with open(os.path.join(args.work_dir, "model.txt"), "w", encoding="utf-8") as handle:
        handle.write("\n".join(model_lines) + "\n")
    log, capture, status, hung = run_ovmf(qemu, firmware, args, text)
    elapsed = time.monotonic() - started
    real_lines = [line for line in log.splitlines() if line.startswith("W ")]
    # The test points of the real world come from the real port.
    real_lines += [f"W port 0x{port:X} {width} 0x{value:X}" for port, width, value in capture.writes]
    with open(os.path.join(args.work_dir, "ovmf.txt"), "w", encoding="utf-8") as handle:
        handle.write("\n".join(real_lines) + "\n")
    print(f"run time {elapsed:.1f} s; OVMF: {len(real_lines)} record lines, {capture.lines} trace lines; "
          f"model: {len(model_lines)} record lines (both kept in {args.work_dir})")

    problems = []
    if hung:
        problems.append(f"OVMF gave no verdict within {args.timeout:.0f} s")
    elif status != run_smoke.QEMU_EXIT_PASS or run_smoke.PASS_LINE not in log:
        failed = [line for line in log.splitlines() if line.startswith("FAIL")]
        problems.append(f"the application's own checks failed (QEMU status {status}): " + "; ".join(failed[:5]))
    problems += [f"port trace: {problem}" for problem in capture.problems]
    if capture.lines == 0:
        problems.append("no port write was captured")
    msr = re.search(r"MSR 0xC0010058 \(configuration window\) reads 0x([0-9A-Fa-f]+)", log)
    wanted = number(scenario.get("platform", {}).get("msrs", {}).get("0xC0010058", 0))
    if msr is None or int(msr.group(1), 16) != wanted:
        problems.append(f"MSR 0xC0010058: the scenario gives 0x{wanted:X}, the processor reads "
                        f"{'nothing' if msr is None else '0x' + msr.group(1)}")

    model, real = parse_record(model_lines), parse_record(real_lines)
    for name, kind in (("hub configuration accesses", "cfg"), ("test points (port 0x80)", "port"),
                       ("trace lines", "trace"), ("PCD calls", "pcd"), ("request results", "request")):
        difference = first_difference(name, model[kind], real[kind])
        print(f"{name}: " + ("identical, %d entries" % len(model[kind]) if difference is None else "DIFFER"))
        if difference is not None:
            problems.append(difference)
    difference = first_difference("hand-off to SMM", handoff_entries(model), handoff_entries(real))
    print("hand-off to SMM (buffer, record, table): " +
          ("identical, %d entries" % len(handoff_entries(model)) if difference is None else "DIFFER"))
    if difference is not None:
        problems.append(difference)
    if not model["handoff"]:
        problems.append("the model handed nothing to SMM")
    print("S3 boot script: locked in real firmware when an application runs; the driver records into its "
          "resume table in both worlds, which is compared above")
    for problem in problems:
        print(f"FAIL: {problem}")
    if problems:
        return 1
    print("PASS: both worlds did the same")
    return 0


if __name__ == "__main__":
    sys.exit(main())
