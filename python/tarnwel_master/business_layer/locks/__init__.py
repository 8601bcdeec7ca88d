"""Lock files that installers read, written from a solved set."""
