target_sources(kestrune_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/blake3.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hasher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/wide.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/portable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/sse41.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/avx2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/avx512.cpp)
