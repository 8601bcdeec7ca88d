"""tarnwel_master: the installer application's packages used by the dependency resolver."""
