target_sources(kestrune_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/decode_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_bytes.cpp)
