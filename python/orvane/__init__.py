"""Grouping hospital spells with the Orvane grouping module from Python."""

from orvane._module import (DamagedReferenceError, ModuleLoadError, OrvaneError,
                            PreparationError, ReferenceCheckWarning)
from orvane.columns import HeaderMismatchError
from orvane.grouper import Grouper

try:
    from orvane.frame import OUTPUT_COLUMNS, group_frame
except ImportError as missing:
    # Frames need pandas; single requests do not.
    if missing.name not in ("pandas", "numpy"):
        raise
    _why = str(missing)
    OUTPUT_COLUMNS = None

    def group_frame(*args, **kwargs):
        raise ImportError(f"orvane.group_frame needs pandas ({_why})")

__all__ = ["Grouper", "group_frame", "OUTPUT_COLUMNS", "HeaderMismatchError",
           "DamagedReferenceError", "ModuleLoadError", "OrvaneError",
           "PreparationError", "ReferenceCheckWarning"]
