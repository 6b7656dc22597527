#!/usr/bin/env python3
"""The flash file: what --flash accepts and refuses, how a new image looks, one
module per file, and a write error that reaches the firmware as a failed flash
operation."""
import os
import resource
import stat
import subprocess
import sys

import emulator

FLASH_SIZE = 192 * 1024
RECORD = 0x1FF00  # the parameter record: 50 slots of two bytes
RECORD_END = RECORD + 100
BOOT_OK = b"\r\nFlashROM Initialize Succeeded!!\r\n"


def run(binary, args, cwd, **kw):
    return subprocess.run([binary, "--uart", "stdio", "--clock", "virtual", "--run-for", "50"]
                          + args, cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL,
                          timeout=20, **kw)


def snapshot(path):
    """What a refused run must leave alone: type, size and contents."""
    if not os.path.lexists(path):
        return None
    st = os.lstat(path)
    data = open(path, "rb").read() if stat.S_ISREG(st.st_mode) else None
    return (stat.S_IFMT(st.st_mode), st.st_size, data)


def check_refusals(binary, tmp, failures):
    os.mkdir(os.path.join(tmp, "folder"))
    os.mkfifo(os.path.join(tmp, "fifo"))
    with open(os.path.join(tmp, "text"), "wb") as f:
        f.write(b"abc")
    with open(os.path.join(tmp, "long"), "wb") as f:
        f.write(b"\xff" * (FLASH_SIZE + 1))
    with open(os.path.join(tmp, "short"), "wb") as f:
        f.write(b"\xff" * (FLASH_SIZE - 2048))
    # (path, words the one line must hold)
    cases = [
        ("text", ["text", "3 bytes", str(FLASH_SIZE)]),
        ("long", ["long", str(FLASH_SIZE + 1) + " bytes"]),
        ("short", ["short", str(FLASH_SIZE - 2048) + " bytes"]),
        ("fifo", ["fifo", "not a regular file"]),
        ("/dev/full", ["/dev/full", "not a regular file"]),
        ("folder", ["folder", "cannot open"]),
        ("missing/node.flash", ["missing/node.flash", "cannot open", "No such file"]),
    ]
    for name, words in cases:
        path = name if name.startswith("/") else os.path.join(tmp, name)
        before = snapshot(path)
        p = run(binary, ["--flash", path], tmp)
        lines = p.stderr.decode().splitlines()
        if (p.returncode != 1 or p.stdout or len(lines) != 1
                or not all(w in lines[0] for w in words)):
            failures.append("%s: status %d, stderr %r, stdout %r"
                            % (name, p.returncode, p.stderr, p.stdout[:40]))
        if snapshot(path) != before:
            failures.append("%s: changed by a refused run" % name)
    if sorted(os.listdir(tmp)) != ["fifo", "folder", "long", "short", "text"]:
        failures.append("refused runs left files: %s" % sorted(os.listdir(tmp)))


def check_new_images(binary, tmp, failures):
    empty = os.path.join(tmp, "empty.flash")
    open(empty, "wb").close()
    for path in (os.path.join(tmp, "new.flash"), empty):
        p = run(binary, ["--flash", path, "--config-pin", "low"], tmp)
        data = open(path, "rb").read() if os.path.exists(path) else b""
        if p.returncode != 0 or not p.stdout.startswith(BOOT_OK) or p.stderr:
            failures.append("%s: status %d, stderr %r" % (path, p.returncode, p.stderr))
        elif len(data) != FLASH_SIZE:
            failures.append("%s: %d bytes" % (path, len(data)))
        elif data[:RECORD].count(0xFF) != RECORD or \
                data[RECORD_END:].count(0xFF) != FLASH_SIZE - RECORD_END:
            failures.append("%s: not erased (0xFF) outside the parameter record" % path)
        elif data[RECORD:RECORD + 4] != b"\x0b\x00\x34\x12":
            failures.append("%s: record starts %r" % (path, data[RECORD:RECORD + 4]))


def check_lock(binary, tmp, failures):
    path = os.path.join(tmp, "shared.flash")
    first = subprocess.Popen([binary, "--uart", "stdio", "--air", "none", "--flash", path],
                             cwd=tmp, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    try:
        # The first module has its image (and its lock) once it reports the boot write.
        got = b""
        while BOOT_OK not in got:
            chunk = first.stdout.read1(256)
            if not chunk:
                break
            got += chunk
        if BOOT_OK not in got:
            failures.append("first module on the shared file did not start: %r" % got)
            return
        before = snapshot(path)
        p = run(binary, ["--flash", path], tmp)
        lines = p.stderr.decode().splitlines()
        if p.returncode != 1 or p.stdout or len(lines) != 1 or path not in lines[0] \
                or "in use" not in lines[0]:
            failures.append("second module on one file: status %d, stderr %r"
                            % (p.returncode, p.stderr))
        if snapshot(path) != before:
            failures.append("the refused second module changed the shared file")
    finally:
        first.terminate()
        first.wait(timeout=10)
    # Once the first has ended, the file is free again.
    p = run(binary, ["--flash", path, "--config-pin", "low"], tmp)
    if p.returncode != 0 or not p.stdout.startswith(BOOT_OK):
        failures.append("file not free after its module ended: %r" % p.stderr)


def check_write_error(binary, tmp, failures):
    """A file that stops taking writes (here: the file size limit lies below
    the parameter page) makes every erase and write of the firmware fail."""
    path = os.path.join(tmp, "limited.flash")
    image = bytes([0xFF]) * RECORD + bytes(range(100)) + bytes([0xFF]) * (FLASH_SIZE - RECORD_END)
    with open(path, "wb") as f:
        f.write(image)
    script = os.path.join(tmp, "write.in")
    with open(script, "w") as f:
        f.write("100 \\r\n200 1\\r\n400 w\n")  # simple mode, then write the record

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))

    p = subprocess.run([binary, "--uart", "stdio", "--clock", "virtual", "--run-for", "800",
                        "--flash", path, "--uart-script", script], cwd=tmp, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=20, preexec_fn=limit)
    out = p.stdout
    boot = b"\r\nFlashROM Erase Error!! [status=76]\r\nFlashROM Initialize Error!! [status=71]\r\n"
    errors = p.stderr.decode().splitlines()
    if p.returncode != 0 or not out.startswith(boot):
        failures.append("boot with a failing file: status %d, output %r"
                        % (p.returncode, out[:120]))
    # Simple mode: the failed erase and the failed write give their result codes.
    if not out.endswith(b"@STA@>>>@>>>@004@>>>@006@>>>"):
        failures.append("w with a failing file: %r" % out[-80:])
    if len(errors) < 1 or not all("cannot write the flash file" in e and path in e
                                  for e in errors):
        failures.append("write errors on stderr: %r" % p.stderr)
    if open(path, "rb").read() != image:
        failures.append("the failing file changed")


if __name__ == "__main__":
    sys.exit(emulator.run_checks((check_refusals, check_new_images, check_lock, check_write_error)))
