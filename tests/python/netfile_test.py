#!/usr/bin/env python3
"""Network files: what a file says reaches the launcher, and a file that
cannot run is refused with its line and the problem, before anything starts."""
import os
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))
from kestrelwaves.net import netfile  # noqa: E402
from kestrelwaves.net.netfile import NetFileError, parse  # noqa: E402

TWO = "modules:\n  - node: 1\n  - node: 2\n"


class RefusedTest(unittest.TestCase):
    def test_bad_files(self):
        missing = os.path.join(tempfile.gettempdir(), "no-such-folder-kw", "x")
        cases = [  # file text, what the message must say
            ("modules: [\n  - node: 1\n", "net.yaml:2: expected the node content"),  # YAML syntax
            ("modules:\n  - node: 1\n    node: 2\n", "net.yaml:3: a module says 'node' twice"),
            ("", "net.yaml: empty"),
            ("air: {}\n", "net.yaml:1: the network file lists no modules"),
            ("moduls:\n  - node: 1\n", "net.yaml:1: the network file has no 'moduls'"),
            ("modules: []\n", "net.yaml:1: modules is a list of modules"),
            ("modules:\n  - uart: /tmp/x\n", "net.yaml:2: a module needs its node number"),
            ("modules:\n  - node: 0\n", "net.yaml:2: the node number must be a whole number "
             "from 1 to 65535, not 0"),
            ("modules:\n  - node: 1\n  - node: 1\n", "net.yaml:3: node 1 is already used by the "
             "module on line 2"),
            ("modules:\n  - {node: 1, uart: /tmp/a}\n  - {node: 2, uart: /tmp/a}\n",
             "net.yaml:3: UART /tmp/a is already used by the module on line 2"),
            ("modules:\n  - {node: 1, uart: 'tcp:99999'}\n", "net.yaml:2: node 1: a TCP UART is"),
            ("modules:\n  - {node: 1, eui64: 12}\n", "net.yaml:2: node 1: the EUI-64 is 16 "
             "hexadecimal digits, not 12"),
            ("modules:\n  - node: 1\n    settings:\n      chanel: 12\n",
             "net.yaml:4: node 1: no setting 'chanel'"),
            ("modules:\n  - node: 1\n    settings:\n      channel: 27\n",
             "net.yaml:4: node 1: channel takes 11 to 26, not 27"),
            ("modules:\n  - node: 1\n    settings: {transfer_mode: fast}\n",
             "net.yaml:3: node 1: transfer_mode takes"),
            ("modules:\n  - node: 1\n    settings: {uart_speed: 1234}\n",
             "net.yaml:3: node 1: uart_speed takes one of 4800"),
            ("modules:\n  - node: 1\n    config_pin: low\n    settings: {channel: 12}\n",
             "net.yaml:2: node 1: with config_pin low the console never opens"),
            ("modules:\n  - {node: 1, config_pin: middle}\n", "config_pin is high or low"),
            ("air:\n  links:\n    - 1 2 loud\n" + TWO, "net.yaml:3: a link is 'A B RSSI [LOSS]'"),
            ("air:\n  links:\n    - 1 2 -40 1.5\n" + TWO, "net.yaml:3: the link '1 2 -40 1.5': "
             "loss must be a probability"),
            ("air:\n  links:\n    - 1 2 -200\n" + TWO, "RSSI must be -128 to 127"),
            ("air:\n  links: 1 2 -40\n" + TWO, "net.yaml:2: links is a list"),
            # Other software by its address and port, as the air takes it.
            ("air:\n  links:\n    - 1 127.0.0.1 -40\n" + TWO, "net.yaml:3: the link "
             "'1 127.0.0.1 -40': '127.0.0.1' has no port: write HOST:PORT"),
            ("air:\n  links:\n    - 1 127.0.0.1:65536 -40\n" + TWO,
             "'127.0.0.1:65536': the port goes from 1 to 65535"),
            ("air:\n  links:\n    - 1 127.0.0.1:0 -40\n" + TWO,
             "'127.0.0.1:0': the port goes from 1 to 65535"),
            ("air:\n  links:\n    - 1 127.1:5000 -40\n" + TWO,
             "'127.1:5000': '127.1' is no IPv4 address (a.b.c.d; IPv6 goes in brackets)"),
            ("air:\n  links:\n    - 1 localhost:5000 -40\n" + TWO,
             "'localhost:5000': 'localhost' is no IPv4 address"),  # names are not looked up
            ("air:\n  links:\n    - 1 ::1:5000 -40\n" + TWO,
             "'::1:5000': an IPv6 address goes in brackets, as [::1]:17900"),
            ("air:\n  links:\n    - 1 [::1:5000 -40\n" + TWO,
             "'[::1:5000': an IPv6 address goes in brackets"),
            ("air:\n  links:\n    - 1 [::1]5000 -40\n" + TWO,
             "'[::1]5000': expected ':PORT' after the bracketed address"),
            ("air:\n  links:\n    - 1 [fe80::1%lo]:5000 -40\n" + TWO,
             "'[fe80::1%lo]:5000': 'fe80::1%lo' is no IPv6 address"),  # the air takes no zone
            ("air:\n  links:\n    - 1 [1.2.3.4]:5000 -40\n" + TWO,
             "'1.2.3.4' is no IPv6 address"),
            ("air:\n  links:\n    - 1 1.2.3.4:\u00b2 -40\n" + TWO,
             "'1.2.3.4:\u00b2': the port goes from 1 to 65535"),
            ("air:\n  links:\n    - 1 0 -40\n" + TWO,
             "the link '1 0 -40': node numbers go from 1 to 65535, not '0'"),
            ("air:\n  links:\n    - 1 65536 -40\n" + TWO, "not '65536'"),
            ("air:\n  links:\n    - 127.0.0.1:5 [::ffff:127.0.0.1]:5 -40\n" + TWO,
             "joins 127.0.0.1:5 to itself"),  # one sender, as the air names it
            ("air:\n  links:\n    - [::1]:5000 1 -40\n" + TWO, "net.yaml:3: expected the node "
             "content, but found ':' (YAML reads a '[' that starts a value as a list: a link "
             "that starts with an IPv6 address goes in quotes, as '[::1]:17900 1 -50')"),
            ("modules:\n  - {node: 1, uart: 'tcp:\u00b2'}\n", "net.yaml:2: node 1: a TCP UART is"),
            ("air:\n  port: 70000\n" + TWO, "net.yaml:2: the air port must be a whole number"),
            ("air:\n  capture: %s\n" % missing + TWO, "the folder %s does not exist"
             % os.path.dirname(missing)),
            ("air:\n  path_loss: {exponent: 2}\n" + TWO, "net.yaml:2: path_loss needs module "
             "positions"),
            ("modules:\n  - {node: 1, position: [0, 0]}\n  - {node: 2}\n",
             "net.yaml:3: node 2 has no position, but others do"),
            ("modules:\n  - {node: 1, position: [0]}\n", "node 1: a position is [x, y]"),
            ("clock: sometimes\n" + TWO, "net.yaml:1: the clock is real or virtual"),
            ("clock: {mode: real, run_for: -5}\n" + TWO, "run_for (ms) must be a whole number"),
            ("modules:\n  - node: 1\n    input: ['x hello']\n",
             "net.yaml:3: an input line is '<ms> <bytes>'"),
            ("modules:\n  - node: 1\n    input:\n      - '10 a'\n      - '5 b'\n",
             "net.yaml:5: input times must not go back"),
            ("modules:\n  - node: 1\n    input: ['0 \\q']\n", "net.yaml:3: an unknown escape"),
            ("modules:\n  - node: 1\n    input: %s\n" % missing, "node 1: the input %s:"
             % missing),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(NetFileError) as got:
                    parse(text, "net.yaml")
                self.assertIn(message, str(got.exception))

    def test_unreadable_file(self):
        with self.assertRaises(NetFileError) as got:
            netfile.load("/no/such/net.yaml")
        self.assertIn("/no/such/net.yaml: No such file", str(got.exception))


class ReadTest(unittest.TestCase):
    def test_what_the_file_says(self):
        net = parse("air:\n  port: 0\n  seed: 7\n  links:\n    - 1 2 -45\n    - 2 > 1 -80 0.25\n"
                    "clock: {mode: virtual, speed: 2, run_for: 5000}\n"
                    "modules:\n"
                    "  - node: 1\n    eui64: 024b570000000001\n    uart: 'tcp:5001'\n"
                    "    settings: {transfer_mode: frame, relay_mode: course, uart_speed: 9600,"
                    " destination: 0xFFFF}\n"
                    "    input: ['0 @@\\x01\\x00\\x02\\xff\\xffA', '12.5 a\\sb\\r\\n']\n"
                    "  - node: 2\n    config_pin: low\n", "net.yaml")
        self.assertEqual((net.air.port, net.air.seed), (0, 7))
        self.assertEqual(net.topology(), "1 2 -45\n2 > 1 -80 0.25\n")
        self.assertEqual((net.clock.mode, net.clock.speed, net.clock.run_for),
                         ("virtual", 2.0, 5000))
        one, two = net.modules
        self.assertEqual((one.eui64, one.tcp, one.port), ("024B570000000001", 5001,
                                                          "socket://127.0.0.1:5001"))
        self.assertEqual(one.numbers, {"transfer_mode": 2, "relay_mode": 2, "uart_speed": 9600,
                                       "destination": 0xFFFF})
        self.assertEqual(one.input, [(0.0, b"@@\x01\x00\x02\xff\xffA"), (12.5, b"a b\r\n")])
        self.assertTrue(one.held)
        # What the table shows: the address defaults to the node number.
        self.assertEqual((two.value("address"), two.value("destination")), (2, 0x00FF))
        self.assertEqual((two.link, two.config_pin, two.held),
                         ("/tmp/kestrelwaves-node2", "low", False))

    def test_the_clock_is_virtual_unless_the_file_asks_for_real_time(self):
        cases = [("", ("virtual", None, None)),  # the launcher paces a live one at 1
                 ("clock: real\n", ("real", None, None)),
                 ("clock: {mode: real, run_for: 300}\n", ("real", None, 300)),
                 ("clock: {run_for: 300}\n", ("virtual", None, 300))]
        for text, want in cases:
            with self.subTest(text=text):
                clock = parse(text + TWO).clock
                self.assertEqual((clock.mode, clock.speed, clock.run_for), want)

    def test_input_means_the_same_in_every_quoting(self):
        # In YAML double quotes \r is a real CR; single quotes and plain
        # scalars keep the escape, which the launcher resolves: the same bytes.
        for written in ('"300 hello\\r"', "'300 hello\\r'", "300 hello\\r"):
            with self.subTest(written=written):
                net = parse("modules:\n  - node: 1\n    input: [%s]\n" % written)
                self.assertEqual(net.modules[0].input, [(300.0, b"hello\r")])
        net = parse('modules:\n  - node: 1\n    input: ["0 two\\nlines\\r\\n"]\n')
        self.assertEqual(net.modules[0].input, [(0.0, b"two\nlines\r\n")])

    def test_relative_paths_are_the_callers(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "in.txt"), "w", newline="") as f:
                f.write("# a comment\n100 \\x41\r\n200 B\n")
            old = os.getcwd()
            os.chdir(tmp)
            try:
                net = parse("air: {capture: c.pcap}\nmodules:\n"
                            "  - {node: 1, uart: n1, input: in.txt, output: o.txt}\n")
            finally:
                os.chdir(old)
            self.assertEqual(net.air.capture, os.path.join(tmp, "c.pcap"))
            m = net.modules[0]
            self.assertEqual((m.link, m.output), (os.path.join(tmp, "n1"),
                                                  os.path.join(tmp, "o.txt")))
            self.assertEqual(m.input, [(100.0, b"A"), (200.0, b"B")])  # line ends are no input

    def test_positions_give_the_links(self):
        net = parse("air:\n  path_loss: {rssi_at_1m: -40, exponent: 2}\n  links: ['1 > 3 -90']\n"
                    "modules:\n  - {node: 1, position: [0, 0]}\n"
                    "  - {node: 2, position: [0, -100]}\n"
                    "  - {node: 3, position: [0, 1000]}\n")
        # 100 m: 40 dB below the first metre; 1000 m: -100 dBm, at the edge; 1100 m: beyond
        # it. A link line given as well has the last word.
        self.assertEqual(net.topology(), "1 2 -80  # 100.0 m\n1 3 -100  # 1000.0 m\n1 > 3 -90\n")


class OtherSoftwareTest(unittest.TestCase):
    """Links to other software: by the address and port it sends from, or by
    its device ID; written through to the air as it takes them, and only in
    real time, where other software can be on the air."""

    LINKS = ("air:\n  links:\n    - 1 127.0.0.1:17900 -50\n    - '[::1]:17901 > 2 -60 0.5'\n"
             "    - 2 > [::FFFF:127.0.0.1]:017902 -70\n    - 1 > [2001:DB8:0::1]:5 -71\n"
             "    - 52128 1 -80\n    - 2 127.0.0.1:17900 -55\n")

    def test_written_through_as_the_air_names_them(self):
        net = parse(self.LINKS + "clock: real\n" + TWO)
        self.assertEqual(net.topology(), "1 127.0.0.1:17900 -50\n[::1]:17901 > 2 -60 0.5\n"
                                         "2 > 127.0.0.1:17902 -70\n1 > [2001:db8::1]:5 -71\n"
                                         "52128 1 -80\n2 127.0.0.1:17900 -55\n")
        self.assertEqual(net.others(), ["127.0.0.1:17900", "[::1]:17901", "127.0.0.1:17902",
                                        "[2001:db8::1]:5", 52128])
        net.check_clock()  # real time takes them

    def test_refused_in_virtual_time_with_the_line(self):
        cases = [  # links, what the message must say
            ("1 2 -40\n    - 1 127.0.0.1:17900 -50", "net.yaml:4: the link '1 127.0.0.1:17900 "
             "-50' names other software by address and port (127.0.0.1:17900); virtual time has "
             "no other software: ask for real time (clock: real, or --clock real), or link the "
             "modules only"),
            ("'[::1]:17901 > 2 -60'", "net.yaml:3: the link '[::1]:17901 > 2 -60' names other "
             "software by address and port ([::1]:17901)"),
            ("1 3 -40", "net.yaml:3: the link '1 3 -40' names node 3, which is not among the "
             "modules; virtual time has no other software"),
        ]
        for links, message in cases:
            for clock in ("", "clock: {mode: virtual, run_for: 100}\n"):
                with self.subTest(links=links, clock=clock):
                    net = parse("air:\n  links:\n    - %s\n" % links + clock + TWO, "net.yaml")
                    with self.assertRaises(NetFileError) as got:
                        net.check_clock()
                    self.assertIn(message, str(got.exception))
                    net.clock.mode = "real"  # as --clock real asks
                    net.check_clock()
        parse("air:\n  links: ['1 2 -40']\n" + TWO).check_clock()  # modules only


class UnusualYamlTest(unittest.TestCase):
    """What YAML allows and a network file has no use for is refused with its
    line, not a traceback: non-finite numbers, merge keys, tags, nesting."""

    def test_refused_with_line(self):
        deep = "modules: " + "[" * 5000 + "]" * 5000 + "\n"
        cases = [
            ("modules:\n  - {node: 1, position: [.nan, 0]}\n",
             "net.yaml:2: node 1: a coordinate must be a finite number, not nan"),
            ("modules:\n  - {node: 1, position: [0, -.inf]}\n",
             "net.yaml:2: node 1: a coordinate must be a finite number, not -inf"),
            ("modules:\n  - &a {node: 1}\n  - <<: *a\n    node: 2\n",
             "net.yaml:3: a merge key (<<) is not taken here: write the keys out"),
            ("modules:\n  - node: !custom 1\n", "net.yaml:2: the tag !custom is not taken here"),
            ("modules:\n  - node: 1\n    settings: {channel: !!python/int 12}\n",
             "net.yaml:3: the tag tag:yaml.org,2002:python/int is not taken here"),
            (deep, "net.yaml:1: nested deeper than 64 levels"),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(NetFileError) as got:
                    parse(text, "net.yaml")
                self.assertEqual(str(got.exception), message)


if __name__ == "__main__":
    unittest.main()
