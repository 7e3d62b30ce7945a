# Included by the quic layer's sources.cmake.
include_guard(GLOBAL)
target_sources(kestrune_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/connecting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_nat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_ref.cpp
  ${CMAKE_CURRENT_LIST_DIR}/endpoint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/endpoint_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/incoming.cpp
  ${CMAKE_CURRENT_LIST_DIR}/open_ahead.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recv_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_batch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task_runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/two_ended_work.cpp
  ${CMAKE_CURRENT_LIST_DIR}/udp_datagram_socket.cpp)
