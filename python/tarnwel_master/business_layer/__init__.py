"""Business layer of the installer: resolution and package handling."""
