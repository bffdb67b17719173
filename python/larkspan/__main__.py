"""`python -m larkspan ...`: the same command line as the `larkspan` script."""

import sys

from .cli import main

if __name__ == "__main__":  # importing the module (as type checkers' tools do) runs nothing
    sys.exit(main())
