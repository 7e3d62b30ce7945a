target_sources(kestrune_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ascii.cpp
  ${CMAKE_CURRENT_LIST_DIR}/code_points.cpp
  ${CMAKE_CURRENT_LIST_DIR}/debug_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format_size.cpp
  ${CMAKE_CURRENT_LIST_DIR}/terminal_safe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp)
