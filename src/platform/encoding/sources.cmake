target_sources(kestrune_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/encoding_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp)
