"""Surveys: where and what is observed, the ground and the active cells, and checks of plausibility."""
