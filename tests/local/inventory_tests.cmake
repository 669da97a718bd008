# Inventory tests: real folders, files and links under /tmp.
add_executable(local_inventory_tests
  ${CMAKE_CURRENT_LIST_DIR}/inventory_test.cc
)
target_link_libraries(local_inventory_tests PRIVATE quorvel_local GTest::gmock GTest::gtest_main)
gtest_discover_tests(local_inventory_tests)
