# Included by the quic layer's sources.cmake.
include_guard(GLOBAL)
target_sources(kestrune_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/crypto_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/packet_protector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/initial_protectors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/raw_public_key.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_setup_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_key.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reset_key.cpp)
