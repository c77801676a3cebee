# The driver object of gbt_service: what the runtime drives (start, stop, commands, schema).
target_sources(gbt_service PRIVATE ${CMAKE_CURRENT_LIST_DIR}/driver.cc)

gbt_test(driver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_test.cc
  DEPS gbt_service)
