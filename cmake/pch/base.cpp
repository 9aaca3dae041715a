// Owns the shared precompiled header of the libraries.
