#include "blob_peer.h"

namespace blob_peer {

int run_fetch(int, char**) {
  complain("fetch is not available in this build yet");
  return 2;
}

}  // namespace blob_peer
