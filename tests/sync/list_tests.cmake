# List service, HTTP client and fetch tests. The HTTP tests start
# tests/e2e/mod_server.py as a child process.
add_executable(sync_list_tests
  ${CMAKE_CURRENT_LIST_DIR}/mod_list_test.cc
)
target_link_libraries(sync_list_tests PRIVATE quorvel_sync GTest::gtest_main)
gtest_discover_tests(sync_list_tests)
