// Gives the precompiled header for the tests a target to be built by.
