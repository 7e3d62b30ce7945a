# The blob API's operations and their handles.
target_sources(kestrune_corvane_blobs PRIVATE
  api/blobs/export_path.cpp
  api/blobs/import_progress.cpp
  api/blobs/local_state.cpp
  api/blobs/observe.cpp
  api/blobs/read_blob_bytes.cpp
  api/collection_store.cpp
  api/hash_seq/walk.cpp
  api/tags/tags.cpp)
