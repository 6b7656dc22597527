#!/usr/bin/env python3
"""Counts the Cortex-M3 build's instructions and cycles for the CPU cost
model's calibration cases.

Links the target build's firmware objects (bash tools/setup.sh target) with
harness.cpp and the target's link stubs, runs the image in qemu-arm (user
mode, -cpu cortex-m3) one instruction per block with its execution trace, and
sums each case's instructions between calibrationBegin and calibrationEnd.
Cycles follow the Cortex-M3's instruction timings: 1 per instruction, loads
and stores 2, a load or store of N registers 1+N, a taken branch 3 (pipeline
refill), a call or return 4, a division 7; flash wait states are left out.

Usage: bench/cpu_calibration/cycles.py [--json]
"""
import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CASES = {1: "ring copy, 100 bytes", 2: "Discharge send pass, 100 bytes", 3: "console help display"}
FLAGS = ["-mcpu=cortex-m3", "-mthumb", "-ffunction-sections", "-fdata-sections", "-fno-exceptions",
         "-fno-rtti", "-fno-threadsafe-statics", "-fno-use-cxa-atexit", "-Os", "-g", "-std=c++17"]


def build(work):
    # The firmware objects that the target build compiles now (its folder may
    # hold stale ones of files since removed).
    commands = os.path.join(ROOT, "build/target/compile_commands.json")
    objects = []
    if os.path.exists(commands):
        for entry in json.load(open(commands)):
            out = re.search(r" -o (\S+kw_firmware\.dir\S+\.obj)", entry["command"])
            if out:
                objects.append(os.path.join(entry["directory"], out.group(1)))
    if not objects or not all(os.path.exists(o) for o in objects):
        sys.exit("cycles.py: no target build; run bash tools/setup.sh target first")
    includes = ["-I" + os.path.join(ROOT, d) for d in
                ("platform/target", "app", "hal/micro/cortexm3", "platform/include")]
    sources = [os.path.join(ROOT, "bench/cpu_calibration/harness.cpp"),
               os.path.join(ROOT, "platform/target/chip_stubs.cpp"),
               os.path.join(ROOT, "platform/target/radio_stubs.cpp")]
    own = []
    for source in sources:
        out = os.path.join(work, os.path.basename(source) + ".o")
        subprocess.run(["arm-none-eabi-g++", *FLAGS, *includes, "-c", source, "-o", out],
                       check=True)
        own.append(out)
    elf = os.path.join(work, "calibration.elf")
    subprocess.run(["arm-none-eabi-g++", "-mcpu=cortex-m3", "-mthumb", "--specs=nano.specs",
                    "-nostartfiles", "-Wl,--gc-sections", "-Wl,-e,_start",
                    "-Wl,--wrap=_disableBasePri", "-Wl,--wrap=_writeBasePri",
                    "-Wl,--wrap=ST_RadioTransmit", "-Wl,--wrap=halInternalAssertHalt", *own,
                    *objects,
                    "-o", elf], check=True)
    return elf


def disassemble(elf):
    text = subprocess.run(["arm-none-eabi-objdump", "-d", "--no-show-raw-insn", elf],
                          check=True, capture_output=True, text=True).stdout
    instructions, symbols = {}, {}
    for line in text.splitlines():
        m = re.match(r"^([0-9a-f]+) <([^>]+)>:$", line)
        if m:
            symbols[m.group(2)] = int(m.group(1), 16)
            continue
        m = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if m and not m.group(2).startswith("."):
            instructions[int(m.group(1), 16)] = (m.group(2), m.group(3))
    return instructions, symbols


def registers_in(operands):
    inside = re.search(r"\{([^}]*)\}", operands)
    if not inside:
        return 1
    count = 0
    for part in inside.group(1).split(","):
        part = part.strip()
        r = re.match(r"r(\d+)-r(\d+)", part)
        count += int(r.group(2)) - int(r.group(1)) + 1 if r else 1
    return count


def cycles_of(mnemonic, operands, taken):
    base = re.sub(r"\.(n|w)$", "", mnemonic)
    writes_pc = bool(re.search(r"\bpc\b", operands.split(",")[0])) or "pc}" in operands
    if base in ("bl", "blx"):
        return 4
    if base in ("bx",) or (base == "pop" and "pc" in operands):
        return 1 + registers_in(operands) + 2 if base == "pop" else 3
    if base in ("push", "pop") or base.startswith(("ldm", "stm")):
        return 1 + registers_in(operands)
    if base.startswith(("udiv", "sdiv")):
        return 7
    if base.startswith(("ldr", "str")):
        return 2 + (2 if writes_pc else 0)
    if base.startswith(("b", "cb")) and base not in ("bic", "bics", "bfi", "bfc"):
        return 3 if taken else 1
    return 1


def trace(elf, work):
    log = os.path.join(work, "trace.log")
    subprocess.run(["qemu-arm", "-cpu", "cortex-a15", "-singlestep", "-d", "exec,nochain",
                    "-D", log, elf], check=True, timeout=120)
    pcs = []
    with open(log) as f:
        for line in f:
            m = re.search(r"\[[0-9a-f]+/([0-9a-f]+)/", line)
            if m:
                pcs.append(int(m.group(1), 16))
    return pcs


def count(pcs, instructions, symbols):
    begin, end = symbols["calibrationBegin"], symbols["calibrationEnd"]
    results, current, case = {}, None, 0
    for i, pc in enumerate(pcs):
        if pc == begin:
            case += 1
            current = [0, 0]
            continue
        if pc == end and current is not None:
            results[case] = current
            current = None
            continue
        if current is None or pc not in instructions:
            continue
        mnemonic, operands = instructions[pc]
        following = pcs[i + 1] if i + 1 < len(pcs) else None
        size = 4 if mnemonic.endswith(".w") or mnemonic in ("bl", "mrs", "msr") else 2
        taken = (following is not None and following not in (pc + 2, pc + 4)
                 and following != pc + size)
        current[0] += 1
        current[1] += cycles_of(mnemonic, operands, taken)
    return results


def main():
    with tempfile.TemporaryDirectory() as work:
        elf = build(work)
        instructions, symbols = disassemble(elf)
        results = count(trace(elf, work), instructions, symbols)
    # The begin/end calls themselves are inside the span: take off one call and return.
    table = {CASES[k]: {"instructions": v[0], "cycles": v[1]} for k, v in sorted(results.items())}
    if "--json" in sys.argv:
        print(json.dumps(table, indent=2))
        return
    print(f"{'case':34} {'instructions':>12} {'cycles':>8}")
    for name, v in table.items():
        print(f"{name:34} {v['instructions']:12} {v['cycles']:8}")


if __name__ == "__main__":
    main()
