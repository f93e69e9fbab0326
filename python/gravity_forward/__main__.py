"""``python -m gravity_forward``: the command line."""

import sys

from .cli import main

sys.exit(main())
