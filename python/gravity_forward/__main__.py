"""``python -m gravity_forward``: the command line."""

from .cli import run

run()
