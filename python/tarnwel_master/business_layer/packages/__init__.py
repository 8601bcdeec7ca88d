"""Package index access for the business layer."""
