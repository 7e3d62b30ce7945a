/*
 * Hands the command line to `cli::cli_entry` and returns its result as the exit status.
 */
#include "cli/cli_entry.h"

int main(int argc, char** argv) { return cli::cli_entry(argc, argv); }
