target_sources(kestrune_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qr_code.cpp)
