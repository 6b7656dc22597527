"""The module's settings by name: one console letter each, the values simple
mode accepts, what the module stores when it refuses a value, the slot of the
parameter record, and the value of the default record every start begins with."""
from collections import namedtuple

UART_SPEEDS = (4800, 9600, 14400, 19200, 38400, 57600, 115200, 230400, 460800, 921600)
TRANSFER_MODES = {"discharge": 0, "flag_discharge": 1, "frame": 2}
RELAY_MODES = {"off": 0, "multi_hop": 1, "course": 2}
SLEEP_MODES = {"timer": 1, "pin": 2, "either": 3}
RSSI_OUTPUTS = {"off": 0, "binary": 1, "text": 2}

# accepted: (low, high) or a tuple of values; fallback: stored on refusal
# (None: the slot keeps its value); slot: index in the parameter record.
Setting = namedtuple("Setting", "name letter slot accepted fallback default names doc")

TABLE = [
    Setting("channel", "a", 0, (11, 26), None, 11, None, "radio channel"),
    Setting("pan_id", "b", 1, (0, 0xFFFF), None, 0x1234, None, "PAN identifier"),
    Setting("address", "c", 2, (0, 0xFFFF), None, 1, None, "own short address"),
    Setting("hop_count", "d", 3, (0, 255), None, 1, None,
            "hop counter of frames sent; relays while above 1"),
    Setting("destination", "e", 4, (0, 0xFFFF), None, 0x00FF, None,
            "destination short address; 65535 is everyone"),
    Setting("relay_mode", "f", 5, (0, 2), 0, 0, RELAY_MODES,
            "off, multi_hop (by hop counter) or course (course appointment)"),
    Setting("rssi_threshold", "g", 24, (0, 98), 0, 0, None,
            "0: every frame; n: only frames of -(n+1) dBm or stronger"),
    Setting("line_end", "h", 25, (0, 1), 0, 0, None, "CR LF after every delivered payload"),
    Setting("timer_cycle", "j", 8, (1, 255), 100, 1000, None, "timer frame period in ms"),
    Setting("timer", "k", 7, (0, 1), None, 0, None, "send a timer frame every cycle"),
    Setting("sleep_mode", "l", 11, (1, 2), 1, 0, SLEEP_MODES, "wake by timer or by pin"),
    Setting("sleep_time", "m", 12, (0, 65530), 0, 4, None, "timer sleep in units of 250 ms"),
    Setting("sleep", "n", 13, (0, 1), 0, 0, None, "sleep after every main-loop pass"),
    Setting("uart_speed", "o", 15, UART_SPEEDS, 115200, 115200, None, "UART speed in bit/s"),
    Setting("rssi_output", "p", 16, (0, 2), 0, 0, RSSI_OUTPUTS,
            "receive header in Flag+Discharge and Frame mode: off, binary (six bytes) or text"),
    Setting("pan_use", "q", 17, (0, 1), 1, 1, None, "filter by PAN identifier"),
    Setting("transmissions", "t", 19, (0, 254), 3, 3, None,
            "transmissions of a frame until one is acknowledged; 0 is 256"),
    Setting("tx_power", "u", 10, (0, 46), 0, 0, None, "transmit level: 0 is +3 dBm, 46 is -43 dBm"),
    Setting("boost", "v", 9, (0, 1), 1, 1, None, "+4 dBm transmit boost"),
    Setting("transfer_mode", "x", 14, (0, 2), 0, 0, TRANSFER_MODES,
            "discharge, flag_discharge or frame"),
    Setting("source_output", "y", 18, (0, 1), 0, 0, None,
            "source address before the data (Discharge mode, unicast frames)"),
]
BY_NAME = {s.name: s for s in TABLE}
# Older names: retries was always the number of transmissions.
ALIASES = {"retries": "transmissions"}
BY_NAME.update((old, BY_NAME[new]) for old, new in ALIASES.items())
# Where message mode accepts other values than simple mode.
MESSAGE_MODE_ACCEPTED = {"timer_cycle": (1, 65534), "sleep_mode": (1, 3),
                         "transmissions": (1, 255)}
DEFAULTS = {s.name: s.default for s in TABLE}


def number(setting: Setting, value) -> int:
    """The value as the module's number: names, booleans and bit/s resolved.
    Does not check the range."""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, str):
        if setting.names and value in setting.names:
            return setting.names[value]
        try:
            value = int(value, 0)
        except ValueError:
            raise ValueError("%s takes %s, not %r" % (setting.name, describe(setting), value))
    if not isinstance(value, int):
        raise ValueError("%s takes %s, not %r" % (setting.name, describe(setting), value))
    return value


def accepted(setting: Setting, message_mode: bool = False):
    if message_mode:
        return MESSAGE_MODE_ACCEPTED.get(setting.name, setting.accepted)
    return setting.accepted


def accepts(setting: Setting, value: int, message_mode: bool = False) -> bool:
    values = accepted(setting, message_mode)
    if values == UART_SPEEDS:
        return value in values
    low, high = values
    return low <= value <= high


def describe(setting: Setting, message_mode: bool = False) -> str:
    values = accepted(setting, message_mode)
    if values == UART_SPEEDS:
        text = "one of " + ", ".join(map(str, UART_SPEEDS))
    else:
        text = "%d to %d" % values
    if setting.names:
        text += " or " + ", ".join(setting.names)
    return text


def console_value(setting: Setting, value: int) -> int:
    """What the console command takes for the value: the speed index for o
    (a number that is no speed goes as it is, for the module to judge)."""
    if setting.letter == "o" and value in UART_SPEEDS:
        return UART_SPEEDS.index(value) + 1
    return value


def resolve(settings: dict, check: bool = True, message_mode: bool = False):
    """(setting, number) for each named setting, in order; raises ValueError for
    an unknown name or (with check) a value the console mode would refuse."""
    out = []
    for name, value in settings.items():
        setting = BY_NAME.get(name)
        if setting is None:
            raise ValueError("no setting %r; the settings are %s"
                             % (name, ", ".join(s.name for s in TABLE)))
        n = number(setting, value)
        if check and not accepts(setting, n, message_mode):
            raise ValueError("%s takes %s, not %r" % (name, describe(setting, message_mode),
                                                      value))
        out.append((setting, n))
    return out
