"""``python -m qel_sdk``: the command-line tool."""

import sys

from ._cli import main

sys.exit(main(prog="python -m qel_sdk"))
