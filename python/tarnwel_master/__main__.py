"""``python -m tarnwel_master``: the installer's command line."""

import sys

from tarnwel_master.cli.main import process_main

sys.exit(process_main())
