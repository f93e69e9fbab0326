"""Surveys: where and what is observed (stations, their uncertainties, the components)."""

from .survey import COMPONENTS, Survey

__all__ = ["Survey", "COMPONENTS"]
