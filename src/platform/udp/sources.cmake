target_sources(kestrune_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/readiness_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/udp_socket.cpp)
