"""kestrelwaves-net: emulated networks from network files, and readable logs
of their captures."""
