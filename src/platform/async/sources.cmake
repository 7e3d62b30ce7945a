target_sources(kestrune_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/allocator_tuning.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asio_impl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blocking_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cancellation_token.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ctrl_c.cpp
  ${CMAKE_CURRENT_LIST_DIR}/generator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interval.cpp
  ${CMAKE_CURRENT_LIST_DIR}/join_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/race.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/select.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_rng.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wakeup.cpp)
