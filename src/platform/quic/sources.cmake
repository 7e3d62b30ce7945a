target_sources(kestrune_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ack_tracker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/address_token.cpp
  ${CMAKE_CURRENT_LIST_DIR}/congestion_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_id.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_ids.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_multipath.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_nat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_pmtud.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datagram_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ecn_validator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/endpoint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flow_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nat_traversal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/packet_header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/packet_protection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pmtud.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path_event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/range_set.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recv_stream_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/retry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtt_estimator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_stream_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sent_packets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_parameters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire.cpp)
# The cryptography sub-layer lists its own sources.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/crypto/sources.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/crypto/sources.cmake)
endif()
# The Asio driver and the coroutine-facing handles.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/driver/sources.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/driver/sources.cmake)
endif()
