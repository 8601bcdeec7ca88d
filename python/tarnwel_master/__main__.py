"""``python -m tarnwel_master``: the installer's command line."""

import sys

from tarnwel_master.cli import main

sys.exit(main())
