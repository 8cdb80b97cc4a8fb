// Windows side of the extensions; written by its owner.
