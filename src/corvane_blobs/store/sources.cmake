# The blob store's value types and per-blob storage (kept apart from the format sources above).
target_sources(kestrune_corvane_blobs PRIVATE
  api/blobs/bitfield.cpp
  api/blobs/emoji_fingerprint.cpp
  store/fs/delete_set.cpp
  store/fs/dropped_files.cpp
  store/fs/entry_state.cpp
  store/fs/merge_entry_state.cpp
  store/fs/meta/actor_error.cpp
  store/fs/meta/meta_actor.cpp
  store/fs/meta/meta_database.cpp
  store/fs/meta/read_commands.cpp
  store/fs/meta/tables.cpp
  store/fs/meta/write_commands.cpp
  store/fs/file_system.cpp
  store/fs/open_file_registry.cpp
  store/fs/options.cpp
  store/fs/task_failure.cpp
  store/fs/trellane_file/bitfield_image.cpp
  store/fs/trellane_file/blob_file_handle.cpp
  store/fs/trellane_file/blob_storage.cpp
  store/util/sparse_mem_file.cpp)
