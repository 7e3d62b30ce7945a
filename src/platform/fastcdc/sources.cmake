target_sources(kestrune_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fastcdc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_chunker.cpp)
