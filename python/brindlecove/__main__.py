"""`python3 -m brindlecove COMMAND ...`: the command line (see cli.py)."""

import sys

from brindlecove.cli import main

if __name__ == "__main__":
    sys.exit(main())
