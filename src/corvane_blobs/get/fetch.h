#pragma once
// `fetch`: gets from a provider exactly what the local store lacks of some content.
//
// The operation (run when the returned handle is read): `StoreClient::local_state` of the request for
// the whole content (`GetRequest::from_content`); complete content ends with `Done` and zero stats
// without touching the connection; otherwise `execute_get` of `missing()` (execute_get.h), whose
// Progress items and outcome the handle carries. An interrupted fetch therefore resumes where the
// store stopped, and what was imported before an interruption stays.
//
// Errors: LocalFailure when reading the local state fails (cause: the BlobApiError); ConnectedNext
// with RequestTooBig, before any stream is opened, when the request for what is missing would pass
// 1,048,576 bytes (the local state stops reading the store as soon as it knows); every error of
// `execute_get`.

#include "corvane/connection.h"
#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/format/hash_and_format.h"
#include "corvane_blobs/get/get_progress.h"
#include "corvane_blobs/get/size_bound.h"

namespace corvane_blobs::get {

// `connection`: established on ALPN "/corvane-bytes/4". Returns at once; nothing is asked of the
// store or sent before the handle is read. `bound`, when given, is offered the size header of every
// blob the get receives (size_bound.h); blobs already complete locally are not offered to it.
GetProgress fetch(api::StoreClient store, corvane::Connection connection, format::HashAndFormat content,
                  std::shared_ptr<SizeBound> bound = nullptr);

}  // namespace corvane_blobs::get
