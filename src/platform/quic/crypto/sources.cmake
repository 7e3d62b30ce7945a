# Included by the quic layer's sources.cmake.
include_guard(GLOBAL)
# Trust anchors for X.509 servers, compiled in from the system bundle at build time.
set(KESTRUNE_TRUST_ANCHOR_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle compiled into the program as the X.509 trust anchors")
set(_kestrune_trust_anchors_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/quic_trust_anchors.cpp)
add_custom_command(
  OUTPUT ${_kestrune_trust_anchors_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${KESTRUNE_TRUST_ANCHOR_BUNDLE} -DOUTPUT=${_kestrune_trust_anchors_cpp}
          -P ${CMAKE_CURRENT_LIST_DIR}/generate_trust_anchors.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/generate_trust_anchors.cmake ${KESTRUNE_TRUST_ANCHOR_BUNDLE}
  COMMENT "Compiling in the X.509 trust anchors"
  VERBATIM)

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
  ${CMAKE_CURRENT_LIST_DIR}/reset_key.cpp
  ${_kestrune_trust_anchors_cpp})
