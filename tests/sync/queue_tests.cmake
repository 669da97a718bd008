# Reconciliation, removal and download queue tests. The queue runs against a
# scripted stand-in for the HTTP client; nothing here touches the network.
add_executable(sync_queue_tests
  ${CMAKE_CURRENT_LIST_DIR}/bounded_queue_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/reconcile_test.cc
)
target_link_libraries(sync_queue_tests PRIVATE quorvel_sync GTest::gtest_main)
target_include_directories(sync_queue_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
# "threads": also run on the ThreadSanitizer build (scripts/sanitize.sh thread).
gtest_discover_tests(sync_queue_tests PROPERTIES LABELS threads)
