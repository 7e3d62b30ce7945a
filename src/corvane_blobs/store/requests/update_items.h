#pragma once
// What a requester keeps sending on the update channel of a batch (`BatchUpdate`) and of a byte-stream
// import (`ByteStreamItem`).

#include <variant>

#include "corvane_blobs/util/bytes.h"
#include "corvane_blobs/format/hash_and_format.h"

namespace corvane_blobs::api::blobs {

using util::Bytes;

struct BatchUpdate {
  // Releases one temp tag of the value in the batch's scope.
  struct ReleaseTag {
    format::HashAndFormat value;
  };
  struct KeepAlive {};

  std::variant<ReleaseTag, KeepAlive> value;
};

struct ByteStreamItem {
  // The next piece of the content, in order.
  struct Chunk {
    Bytes data;
  };
  // The content is complete; sent once, last.
  struct End {};

  std::variant<Chunk, End> value;
};

}  // namespace corvane_blobs::api::blobs
