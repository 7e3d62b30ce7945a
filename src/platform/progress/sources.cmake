target_sources(kestrune_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/progress_bar.cpp)
