"""A search for a set of releases that holds together, around the module's walk."""
