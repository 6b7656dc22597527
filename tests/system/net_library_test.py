#!/usr/bin/env python3
"""The host library against emulated modules in real time, over their
pseudo-terminals and their TCP UARTs: every setting name reaches the module's
parameter record, refused values raise, Frame mode sends and receives with
and without a receive header, received payloads carry source and RSSI, and
the command line configures, sends and listens."""
import os
import resource
import subprocess
import sys

from kestrelwaves import Module, Received, ResultCode, SettingRefused, WindowMissed, settings
from kestrelwaves.console import MODE_QUESTION
from emulator import Net, run_cases

# A value other than the default for every setting, by name.
EVERY_SETTING = dict(channel=15, pan_id=0x4321, address=0x0A05, hop_count=3, destination=0x0102,
                     relay_mode="course", rssi_threshold=60, line_end=True, timer_cycle=200,
                     timer=1, sleep_mode="pin", sleep_time=8, sleep=1, uart_speed=230400,
                     rssi_output="text", pan_use=0, transmissions=7, tx_power=10, boost=0,
                     transfer_mode="frame", source_output=1)
STORED = dict(EVERY_SETTING, relay_mode=2, line_end=1, sleep_mode=2, uart_speed=8, rssi_output=2,
              transfer_mode=2)


def every_setting_name_reaches_the_parameter_record(args):
    assert set(EVERY_SETTING) == {s.name for s in settings.TABLE}, "the table has other names"
    with Net(args) as net:
        node = net.start_serial_node(1, air=False)
        with Module(node.url) as m:
            m.configure(save=True, **EVERY_SETTING)
        record = node.parameter_record()
        wrong = {name: record[settings.BY_NAME[name].slot] for name, value in STORED.items()
                 if record[settings.BY_NAME[name].slot] != value}
        assert not wrong, "stored otherwise: %r" % wrong


def refused_values_raise(args):
    with Net(args) as net:
        node = net.start_serial_node(1, air=False, uart="tcp")
        with Module(node.url) as m:
            for bad in (dict(channel=27), dict(uart_speed=1000), dict(transfer_mode="fast"),
                        dict(colour=1), dict(retries=255)):
                try:
                    m.configure(**bad)
                    raise AssertionError("%r was taken" % bad)
                except ValueError:
                    pass
            # Nothing was sent: the module still waits in its configuration window.
            assert MODE_QUESTION not in m.port.output(), m.port.output()
            # Unchecked, the module refuses them itself, and stores its fallbacks.
            for name, value, code in (("channel", 27, 1), ("timer_cycle", 256, 1)):
                try:
                    m.configure(check=False, **{name: value})
                    raise AssertionError("%s=%d was accepted" % (name, value))
                except SettingRefused as e:
                    assert (e.name, e.value, e.code) == (name, value, code), e
            m.configure(save=True)
        record = node.parameter_record()
        assert record[settings.BY_NAME["channel"].slot] == 11, record  # unchanged
        assert record[settings.BY_NAME["timer_cycle"].slot] == 100, record  # the fallback


def a_failed_flash_write_raises(args):
    # A flash file that cannot grow to the parameter page: every erase and
    # write fails, and the module says so with @004 and @006.
    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))

    with Net(args) as net:
        with open(os.path.join(net.path, "node1.flash"), "wb") as f:
            f.write(b"\xff" * 192 * 1024)
        node = net.start_serial_node(1, air=False, preexec_fn=small_files)
        with Module(node.url) as m:
            try:
                m.configure(save=True, channel=20)
                raise AssertionError("the save was reported as done")
            except SettingRefused as e:
                assert (e.name, e.code) == ("save", 6), e
            m.configure()  # the console is still open: start the module


def frame_mode_with_and_without_receive_headers(args):
    with Net(args) as net:
        net.start_air(topology="1 2 -40\n1 3 -40\n1 4 -52\n")
        nodes = [net.start_serial_node(1, uart="tcp")] + [
            net.start_serial_node(n, eui64="024B57000000000%d" % n) for n in (2, 3, 4)]
        mods = [Module(n.url) for n in nodes]
        try:
            a, binary, plain, text = mods
            a.configure(address=1, destination=2, transfer_mode="frame")
            binary.configure(address=2, transfer_mode="frame", rssi_output="binary")
            plain.configure(address=3, transfer_mode="frame", line_end=1)
            text.configure(address=4, transfer_mode="frame", rssi_output="text")

            a.send_frame(b"to two")  # to the configured destination
            assert binary.receive() == Received(b"to two", 1, -40, 0x1234)
            a.send_frame(b"to all\x00\xff", destination=0xFFFF)
            assert binary.receive() == Received(b"to all\x00\xff", 1, -40, 0x1234)
            assert plain.receive() == Received(b"to all\x00\xff")
            assert text.receive() == Received(b"to all\x00\xff", 1, -52, 0x1234)
            a.send_frame(b"three", destination=3)
            assert plain.receive() == Received(b"three")
            for bad in (b"", b"x" * 93):
                try:
                    a.send_frame(bad)
                    raise AssertionError("a host frame of %d bytes was sent" % len(bad))
                except ValueError:
                    pass
            a.write(b"X")  # no "@" to start a host frame
            assert a.receive() == ResultCode(2)
            for m in mods[1:]:
                assert m.receive(0.3) is None, "more came"
        finally:
            for m in mods:
                m.close()


def discharge_with_source_and_line_end(args):
    with Net(args) as net:
        net.start_air(topology="1 2 -40\n")
        a_node = net.start_serial_node(1)
        b_node = net.start_serial_node(2, eui64="024B570000000002", uart="tcp")
        with Module(a_node.url) as a, Module(b_node.url) as b:
            a.configure(address=1, destination=2)
            b.configure(address=2, destination=1, source_output=1, line_end=1)
            a.write(b"hello")
            # The sender takes what has arrived in each pass: the text may come
            # in more than one frame, each with its source and line end.
            data = b""
            while len(data) < 5:
                got = b.receive()
                assert got and got.source == 1, got
                data += got.data
            assert data == b"hello", data
            b.write(b"back")
            # Neither header nor line end: the payload comes as the bytes come.
            data = b""
            while len(data) < 4:
                got = a.receive()
                assert got and got.source is None, got
                data += got.data
            assert data == b"back", data


def dropped_frames_are_reported_after_message_mode_or_no_console(args):
    # Simple mode silences "@003"; message mode and no console at all do not.
    with Net(args) as net:
        net.start_air()
        quiet = net.start_serial_node(1, config_pin="low")
        talkative = net.start_serial_node(2, eui64="024B570000000002")
        with Module(quiet.url) as q, Module(talkative.url) as t:
            try:
                q.configure(channel=15)
                raise AssertionError("a module without its window was configured")
            except WindowMissed as e:
                assert "without the console" in str(e), e
            q.wait_for_start()  # the default record: destination 255, nobody here
            try:
                t.configure(mode="message", check=False, channel=27)
                raise AssertionError("channel 27 was taken")
            except SettingRefused as e:
                assert (e.name, e.code) == ("channel", 1), e
            # Message mode accepts what simple mode refuses: a timer cycle above 255 ms.
            t.configure(mode="message", save=True, address=2, destination=7, retries=2,
                        timer_cycle=1000, uart_speed=57600)
            record = talkative.parameter_record()
            for name, value in (("address", 2), ("destination", 7), ("retries", 2),
                                ("timer_cycle", 1000), ("channel", 11), ("uart_speed", 6)):
                assert record[settings.BY_NAME[name].slot] == value, (name, record)
            for m in (q, t):
                m.write(b"?")
                got = m.receive()
                assert got == ResultCode(3), (m.port.name, got, m.port.output()[-300:])
                assert got.text == "@003" and "dropped" in got.meaning, got


def command_line_configures_sends_and_listens(args):
    def cli(*words):
        return [sys.executable, "-m", "kestrelwaves"] + list(words)

    with Net(args) as net:
        net.start_air(topology="1 2 -40\n")
        a = net.start_serial_node(1)
        b = net.start_serial_node(2, eui64="024B570000000002")
        for node, words in ((a, ["address=1", "destination=2"]),
                            (b, ["address=2", "destination=1", "source_output=1", "line_end=1"])):
            done = subprocess.run(cli("configure", node.url, *words), capture_output=True,
                                  timeout=30)
            assert done.returncode == 0 and b"configured" in done.stdout, done
        listen = subprocess.Popen(cli("listen", b.url, "source_output=1", "line_end=1"),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # It says so once its port is open: what comes before that is not its.
            assert listen.stderr.readline().startswith(b"listening on"), "listen did not start"
            sent = subprocess.run(cli("send", a.url, "over the air"), capture_output=True,
                                  timeout=30)
            assert sent.returncode == 0, sent
            # The sender takes what has arrived in each pass: the text may come
            # in more than one frame, each with its source and line end.
            text = ""
            while len(text) < len("over the air"):
                line = listen.stdout.readline().decode()
                assert line.startswith("from 1: ") and line.endswith("\n"), (text, line)
                text += line[len("from 1: "):-1]
            assert text == "over the air", text
        finally:
            listen.terminate()
            listen.wait(timeout=10)
        # Without headers or line ends the output has no boundaries: the bytes
        # go out as they come, not a line a read.
        listen = subprocess.Popen(cli("listen", a.url), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            assert listen.stderr.readline().startswith(b"listening on"), "listen did not start"
            text = b"forty-five bytes of text, in one line or more"
            sent = subprocess.run(cli("send", b.url, text.decode()), capture_output=True,
                                  timeout=30)
            assert sent.returncode == 0, sent
            got = b""
            while len(got) < len(text):
                got += os.read(listen.stdout.fileno(), 100)
            assert got == text, got
        finally:
            listen.terminate()
            listen.wait(timeout=10)
        bad = subprocess.run(cli("configure", a.url, "channel=30"), capture_output=True,
                             timeout=30)
        assert bad.returncode == 1 and b"channel takes 11 to 26" in bad.stderr, bad


if __name__ == "__main__":
    sys.exit(run_cases([every_setting_name_reaches_the_parameter_record,
                        refused_values_raise,
                        a_failed_flash_write_raises,
                        frame_mode_with_and_without_receive_headers,
                        discharge_with_source_and_line_end,
                        dropped_frames_are_reported_after_message_mode_or_no_console,
                        command_line_configures_sends_and_listens], at_once=4))
