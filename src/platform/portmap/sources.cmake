target_sources(kestrune_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nat_pmp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pcp_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upnp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upnp_url.cpp)
