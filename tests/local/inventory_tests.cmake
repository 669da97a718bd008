# Inventory tests: real folders and files in a scratch directory; links and
# over-long paths in the POSIX-only file.
add_executable(local_inventory_tests
  ${CMAKE_CURRENT_LIST_DIR}/inventory_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/inventory_posix_test.cc
  ${PROJECT_SOURCE_DIR}/tests/support/unreadable_file_posix.cc
)
target_link_libraries(local_inventory_tests PRIVATE quorvel_local GTest::gmock GTest::gtest_main)
target_include_directories(local_inventory_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
gtest_discover_tests(local_inventory_tests)
