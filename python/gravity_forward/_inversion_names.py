"""The names the inversion's options take, kept apart from the inversion so
that the command line builds its parser without loading it."""

METHODS = ("accurate", "float32", "fft", "auto", "exact")
WEIGHTINGS = ("sensitivity", "depth", "none")
#: The norms' names, in the order of ``norms=`` and ``alpha=``.
TERMS = ("s", "x", "y", "z")
