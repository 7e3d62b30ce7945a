// Gives the libraries' precompiled header a target to be built by.
