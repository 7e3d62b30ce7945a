target_sources(kestrune_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/local_addresses.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netlink_network.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_schedule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state.cpp)
