#!/usr/bin/env python3
"""Counts the Cortex-M3 build's instructions and cycles for the CPU cost
model's calibration cases.

Links the target build's firmware objects (bash tools/setup.sh target) with
harness.cpp and the target's link stubs, runs the image in qemu-arm (user
mode) one instruction per block with its execution trace, and sums each
case's instructions between calibrationBegin and calibrationEnd. Cycles follow
the Cortex-M3's instruction timings (see cycles_of); the pipeline refill P of
a taken branch by the manual's rule, and also at 1 and at 3 for every branch.

Usage: bench/cpu_calibration/cycles.py [--json] [--wait-states N]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CASES = {1: "ring copy, 100 bytes", 2: "Discharge send pass, 100 bytes", 3: "console help display",
         4: "memcpy, 100 bytes", 5: "memset, 128 bytes",
         6: "completion and rest of a pass"}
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
    """{address: (mnemonic, operands, size in bytes)} and {symbol: address}."""
    text = subprocess.run(["arm-none-eabi-objdump", "-d", elf],
                          check=True, capture_output=True, text=True).stdout
    instructions, symbols = {}, {}
    for line in text.splitlines():
        m = re.match(r"^([0-9a-f]+) <([^>]+)>:$", line)
        if m:
            symbols[m.group(2)] = int(m.group(1), 16)
            continue
        m = re.match(r"^\s+([0-9a-f]+):\s+((?:[0-9a-f]{4} ?){1,2})\s+(\S+)\s*(.*)$", line)
        if m and not m.group(3).startswith("."):
            size = 2 * len(m.group(2).split())
            instructions[int(m.group(1), 16)] = (m.group(3), m.group(4), size)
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


# The Cortex-M3's instruction timings (its Technical Reference Manual):
# P is the pipeline refill after a taken branch, 1 to 3 cycles: 1 for a
# branch to an immediate target, 2 for one to a register (a return, a pop or
# load of pc), one more when the target is a 32-bit instruction that is not
# word-aligned. A load or store that follows another single load or store
# pipelines its address phase into it and takes 1 cycle. An IT folds into a
# preceding 16-bit instruction (0 cycles). A division takes 2 to 12 cycles by
# its operands, which the trace does not show: 7.
#
# Assumption: the flash keeps pace with the core at 24 MHz, no wait state.
# Each wait state would add a cycle to every refill and every pc-relative
# literal load (--wait-states; loads of constant tables from flash and
# straight-line fetches of 32-bit instructions are not counted).
FLASH_WAIT_STATES = 0
DIVISION = 7
SINGLE_LOADS_STORES = ("ldr", "ldrb", "ldrh", "ldrsb", "ldrsh", "str", "strb", "strh", "ldrex",
                       "strex", "ldrt", "strt")


def base_of(mnemonic):
    base = re.sub(r"\.(n|w)$", "", mnemonic)
    # Conditional forms inside an IT block: ldrbne, strbne, movne...
    for stem in ("ldrsb", "ldrsh", "ldrb", "ldrh", "ldrd", "strb", "strh", "strd", "ldr", "str",
                 "mov", "add", "sub"):
        if base.startswith(stem) and re.fullmatch(stem + r"(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|"
                                                  r"ge|lt|gt|le|al)?", base):
            return stem
    return base


def is_single_load_store(mnemonic):
    return base_of(mnemonic) in SINGLE_LOADS_STORES


def refill(kind, target, refills, wait):
    """P for a taken branch: kind 'imm' or 'reg'; target (mnemonic, operands, size) and address."""
    if refills != "rule":
        return int(refills) + wait
    address, instruction = target
    unaligned32 = instruction is not None and instruction[2] == 4 and address % 4 == 2
    return (1 if kind == "imm" else 2) + (1 if unaligned32 else 0) + wait


def cycles_of(instruction, previous, taken, target, refills="rule", wait=FLASH_WAIT_STATES):
    """Cycles of one executed instruction; previous: the one before it when it ran straight on
    into this one (None after a taken branch)."""
    mnemonic, operands, size = instruction
    base = base_of(mnemonic)
    first = operands.split(",")[0].strip()
    writes_pc = first == "pc" or ("pc}" in operands and base in ("pop", "ldmia", "ldm", "ldmfd"))
    literal = "[pc" in operands.replace(" ", "")
    if base == "it" or re.fullmatch(r"it[te]{0,3}", base):
        return 0 if previous is not None and previous[2] == 2 else 1
    if base in ("bl",):
        return 1 + refill("imm", target, refills, wait)
    if base in ("blx", "bx"):
        return 1 + refill("reg", target, refills, wait)
    if base in ("tbb", "tbh"):
        return 2 + refill("reg", target, refills, wait)
    if base in ("push", "pop") or base.startswith(("ldm", "stm")):
        n = registers_in(operands)
        return 1 + n + (refill("reg", target, refills, wait) if writes_pc else 0)
    if base in ("ldrd", "strd"):
        return 3
    if base.startswith(("udiv", "sdiv")):
        return DIVISION
    if base in ("mla", "mls"):
        return 2
    if base in ("umull", "smull", "umlal", "smlal"):
        return 5
    if is_single_load_store(mnemonic):
        pipelined = previous is not None and is_single_load_store(previous[0])
        cycles = (1 if pipelined else 2) + (wait if literal else 0)
        return cycles + (refill("reg", target, refills, wait) if writes_pc else 0)
    if base in ("cbz", "cbnz") or re.fullmatch(r"b(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|"
                                               r"le|al)?", base):
        return 1 + (refill("imm", target, refills, wait) if taken else 0)
    if writes_pc and base in ("mov", "add"):
        return 1 + refill("reg", target, refills, wait)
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


def count(pcs, instructions, symbols, refills="rule", wait=FLASH_WAIT_STATES):
    begin, end = symbols["calibrationBegin"], symbols["calibrationEnd"]
    results, current, case, previous = {}, None, 0, None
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
            previous = None
            continue
        instruction = instructions[pc]
        following = pcs[i + 1] if i + 1 < len(pcs) else None
        taken = following is not None and following != pc + instruction[2]
        target = (following, instructions.get(following)) if taken else (None, None)
        current[0] += 1
        current[1] += cycles_of(instruction, previous, taken, target, refills, wait)
        previous = None if taken else instruction
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--wait-states", type=int, default=FLASH_WAIT_STATES,
                        help="flash wait states at 24 MHz (default %(default)s)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        elf = build(work)
        instructions, symbols = disassemble(elf)
        pcs = trace(elf, work)
    # The refill by the manual's rule, and the range of P from 1 to 3 for every branch.
    runs = {r: count(pcs, instructions, symbols, r, args.wait_states) for r in ("rule", 1, 3)}
    table = {CASES[k]: {"instructions": v[0], "cycles": v[1], "cycles P=1": runs[1][k][1],
                        "cycles P=3": runs[3][k][1]} for k, v in sorted(runs["rule"].items())}
    if args.json:
        print(json.dumps(table, indent=2))
        return
    print(f"flash wait states: {args.wait_states}")
    print(f"{'case':34} {'instructions':>12} {'cycles':>8} {'P=1':>8} {'P=3':>8}")
    for name, v in table.items():
        print(f"{name:34} {v['instructions']:12} {v['cycles']:8} {v['cycles P=1']:8} "
              f"{v['cycles P=3']:8}")


if __name__ == "__main__":
    main()
