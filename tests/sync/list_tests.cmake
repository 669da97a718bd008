# HTTP client and fetch tests. The HTTP tests run tests/e2e/mod_server.py as
# a child process, so they need python3. (The list document's own tests are
# in tests/wire.)
add_executable(sync_list_tests
  ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/http_headers_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/fetch_test.cc
)
target_compile_definitions(sync_list_tests PRIVATE
  QUORVEL_MOD_SERVER="${PROJECT_SOURCE_DIR}/tests/e2e/mod_server.py")
target_link_libraries(sync_list_tests PRIVATE quorvel_sync nlohmann_json::nlohmann_json GTest::gmock GTest::gtest_main)
# "threads": also run on the ThreadSanitizer build (scripts/sanitize.sh thread).
gtest_discover_tests(sync_list_tests PROPERTIES LABELS threads)

# Text helpers shared by the HTTP backends; no network.
add_executable(sync_http_support_tests ${CMAKE_CURRENT_LIST_DIR}/http_support_test.cc)
target_link_libraries(sync_http_support_tests PRIVATE quorvel_sync GTest::gtest_main)
gtest_discover_tests(sync_http_support_tests)
