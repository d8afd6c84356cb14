"""Grouping hospital spells with the Orvane grouping module from Python."""

from orvane._module import ModuleLoadError, OrvaneError, PreparationError
from orvane.grouper import Grouper

__all__ = ["Grouper", "ModuleLoadError", "OrvaneError", "PreparationError"]
