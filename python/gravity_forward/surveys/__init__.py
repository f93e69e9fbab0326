"""Surveys: where and what is observed, the ground and the active cells, and checks of plausibility."""

from .survey import COMPONENTS, Survey

__all__ = ["Survey", "COMPONENTS"]
