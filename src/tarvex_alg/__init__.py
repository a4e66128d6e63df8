"""tarvex_alg: quantum algorithms on the tarvex3 library."""
