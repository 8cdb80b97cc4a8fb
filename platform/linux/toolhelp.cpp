// Filled in by its owner; see platform/linux/win32.h for the contract.
