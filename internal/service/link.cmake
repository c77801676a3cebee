# The device link of gbt_service: event loop, connections, TCP server and the entry-to-point mapping.
target_sources(gbt_service PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/worker_pool.cc ${CMAKE_CURRENT_LIST_DIR}/event_loop.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_format.cc ${CMAKE_CURRENT_LIST_DIR}/frame_reader.cc
  ${CMAKE_CURRENT_LIST_DIR}/outbox.cc ${CMAKE_CURRENT_LIST_DIR}/heard_addresses.cc ${CMAKE_CURRENT_LIST_DIR}/bad_frames.cc
  ${CMAKE_CURRENT_LIST_DIR}/address_peers.cc
  ${CMAKE_CURRENT_LIST_DIR}/frame_budget.cc
  ${CMAKE_CURRENT_LIST_DIR}/client.cc
  ${CMAKE_CURRENT_LIST_DIR}/device_figures.cc ${CMAKE_CURRENT_LIST_DIR}/server_devices.cc
  ${CMAKE_CURRENT_LIST_DIR}/frame_captures.cc ${CMAKE_CURRENT_LIST_DIR}/server_captures.cc
  ${CMAKE_CURRENT_LIST_DIR}/device_liveness.cc ${CMAKE_CURRENT_LIST_DIR}/server_liveness.cc
  ${CMAKE_CURRENT_LIST_DIR}/points.cc ${CMAKE_CURRENT_LIST_DIR}/server.cc)
target_link_libraries(gbt_service PUBLIC gbt_driver gbt_entity Boost::headers Threads::Threads)
target_link_libraries(gbt_service PRIVATE OpenSSL::Crypto)  # the offline warnings' name-based ids

gbt_test(link_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_pool_test.cc ${CMAKE_CURRENT_LIST_DIR}/points_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/client_test.cc ${CMAKE_CURRENT_LIST_DIR}/server_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/accept_retry_test.cc ${CMAKE_CURRENT_LIST_DIR}/overload_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/bad_frames_test.cc ${CMAKE_CURRENT_LIST_DIR}/frame_budget_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/delivery_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/device_list_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/frame_captures_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/limits_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/latency_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/liveness_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/frame_reader_test.cc
  DEPS gbt_service)

