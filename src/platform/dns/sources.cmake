target_sources(kestrune_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/invalid_name.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/name.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secure_transport.cpp)
