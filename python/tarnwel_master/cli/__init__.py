"""The command line: ``python -m tarnwel_master resolve REQUIREMENT...``."""
