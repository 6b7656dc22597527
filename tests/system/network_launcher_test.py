#!/usr/bin/env python3
"""The main job: the network tools/run.sh starts (examples/two-modules.yaml
through tools/kestrelwaves-net) comes up configured, and what is typed into
one module comes out of the other, whole, both ways."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from launch import Launch, local_example  # noqa: E402

from kestrelwaves import Module  # noqa: E402


class Args:
    def __init__(self, bindir: str):
        self.node = os.path.join(bindir, "kestrelwaves")


def main() -> int:
    root, bindir = sys.argv[1], sys.argv[2]
    with open(os.path.join(root, "tools", "run.sh")) as f:
        assert "examples/two-modules.yaml" in f.read(), "run.sh starts another example"
    with tempfile.TemporaryDirectory() as tmp:
        net = Launch(Args(bindir), tmp, local_example("two-modules.yaml", tmp))
        try:
            net.wait_ready()
            # Virtual time paced to the wall clock, unless the file asks for real time.
            if "air: virtual time at 1 times the wall clock" not in net.stdout():
                print("not in paced virtual time:", net.stdout())
                return 1
            modules = [Module(os.path.join(tmp, "node%d" % n)) for n in (1, 2)]
            message = bytes(range(256)) * 2
            for sender, receiver in ((0, 1), (1, 0)):
                modules[sender].write(message)
                got = modules[receiver].read(len(message), timeout=10)
                if got != message:
                    print("node %d got %d bytes, %r..." % (receiver + 1, len(got), got[:40]))
                    return 1
            for m in modules:
                m.close()
            status = net.interrupt()
        finally:
            net.close()
        if status != 0:
            print("the launcher ended with status", status, net.stderr())
            return 1
        if net.left_behind():
            print("left behind:", net.left_behind())
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
