/*
 * Tunes the allocator, blocks the stop signals and hands over to the subcommand named by argv[1];
 * a missing or unknown name prints the usage and exits with 2.
 */
#include <cstring>
#include <iostream>

#include "blob_peer.h"
#include "platform/async/allocator_tuning.h"

int main(int argc, char** argv) {
  platform::async::tune_allocator_for_transfers();  // as the program does
  // Must come before the subcommand starts its runtime, whose worker threads inherit this mask.
  blob_peer::block_stop_signals();
  // Shifting by one lets each subcommand read its own arguments from index 1.
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return blob_peer::run_serve(argc - 1, argv + 1);
  if (argc >= 2 && std::strcmp(argv[1], "serve-collection") == 0) {
    return blob_peer::run_serve_collection(argc - 1, argv + 1);
  }
  if (argc >= 2 && std::strcmp(argv[1], "fetch") == 0) return blob_peer::run_fetch(argc - 1, argv + 1);
  if (argc >= 2 && std::strcmp(argv[1], "answer") == 0) return blob_peer::run_answer(argc - 1, argv + 1);
  std::cerr << "usage: blob_peer serve [--store DIR] PATH...\n"
               "       blob_peer serve-collection [--store DIR] [--extra-hash] [--drop-hash] [--meta FILE] "
               "[--root FILE] MANIFEST\n"
               "       blob_peer fetch TICKET OUT [--store DIR]\n"
               "       blob_peer answer ALPN [--reply FILE [--unfinished]]\n";
  return 2;
}
