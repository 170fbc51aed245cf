"""BrindleCove: choose how best to run a local LLM on this machine."""

from brindlecove._brindlecove import *  # noqa: F401,F403
from brindlecove._brindlecove import __all__ as _core_names
from brindlecove._tune import TuneReport, tune  # noqa: F401
from brindlecove._plan import MemoryPlan, machine_speed, plan  # noqa: F401
from brindlecove._launch import LaunchPlan, launch  # noqa: F401

__all__ = [*_core_names, "tune", "TuneReport", "plan", "MemoryPlan", "machine_speed", "launch", "LaunchPlan"]
