target_sources(kestrune_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/connection_id.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/packet_header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_parameters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire.cpp)
# The cryptography sub-layer lists its own sources.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/crypto/sources.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/crypto/sources.cmake)
endif()
