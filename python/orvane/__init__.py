"""Grouping hospital spells with the Orvane grouping module from Python."""

__version__ = "1.1.0"

from orvane import _helper
from orvane._helper import HelperMissingWarning
from orvane._module import (DamagedReferenceError, ModuleLoadError, OrvaneError,
                            PreparationError, ReferenceCheckWarning, find_module)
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



def helper_loaded():
    """Whether group_frame uses its compiled helper, orvane._fast. False when
    it is not installed or built, is of another version, or ORVANE_NO_HELPER
    keeps it out; group_frame then warns once (HelperMissingWarning), unless
    it was kept out on purpose."""
    return _helper.loaded()


__all__ = ["Grouper", "group_frame", "OUTPUT_COLUMNS", "HeaderMismatchError",
           "DamagedReferenceError", "HelperMissingWarning", "ModuleLoadError",
           "OrvaneError", "PreparationError", "ReferenceCheckWarning",
           "find_module", "helper_loaded", "__version__"]
