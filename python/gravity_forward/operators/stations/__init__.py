"""Stations anywhere over any tensor mesh with active cells."""
