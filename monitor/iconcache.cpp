// Filled in by its owner; see the headers for the contract.
