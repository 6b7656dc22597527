"""Host library for Kestrelwaves radio modems and their emulator."""
from .console import RESULTS, Console, ConsoleError, WindowMissed
from .control import Control, ControlError
from .stream import KestrelwavesError, NoAnswer

__all__ = ["RESULTS", "Console", "ConsoleError", "Control", "ControlError", "KestrelwavesError",
           "NoAnswer", "WindowMissed"]
