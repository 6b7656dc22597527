"""Host library for Kestrelwaves radio modems and their emulator: configure a
module by setting names, send and receive in its data modes, drive the
emulator's pins. The launcher of emulated networks is kestrelwaves.net. See
docs/ for the operator's manual."""
from .console import RESULTS, Console, ConsoleError, WindowMissed
from .control import Control, ControlError
from .frames import host_frame
from .module import Module, Received, ResultCode, SettingRefused
from .settings import DEFAULTS, TABLE as SETTINGS
from .stream import KestrelwavesError, NoAnswer

__version__ = "0.1.0"

__all__ = ["DEFAULTS", "RESULTS", "SETTINGS", "Console", "ConsoleError", "Control", "ControlError",
           "KestrelwavesError", "Module", "NoAnswer", "Received", "ResultCode", "SettingRefused",
           "WindowMissed", "host_frame"]
