target_sources(kestrune_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/curl_logs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fd_sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/owned_span.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/span.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subscriber.cpp)
