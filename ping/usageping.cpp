// Placeholder; the usage ping is written by its owner.
