# The test builds of the client, for the native and the Windows build alike:
#   quorvel_client_at     the client with the server's base URL taken from its
#                         first argument (and list keys from --list-key=KEY);
#                         built without list keys, as a build without
#                         QUORVEL_LIST_KEYS is
#   quorvel_client_keyed  the same with two list keys built in, the way the
#                         shipped client gets QUORVEL_LIST_KEYS; the keys are
#                         made here, and the scenarios sign with their
#                         private halves in QUORVEL_TEST_KEY_DIR
set(QUORVEL_TEST_KEY_DIR ${CMAKE_BINARY_DIR}/test-list-keys)

add_executable(quorvel_client_at ${PROJECT_SOURCE_DIR}/tests/e2e/client_at_main.cc)
target_link_libraries(quorvel_client_at PRIVATE quorvel_app)
quorvel_bake_list_keys(quorvel_client_at "")

quorvel_test_list_key(${QUORVEL_TEST_KEY_DIR}/built-in-1.pem built_in_1)
quorvel_test_list_key(${QUORVEL_TEST_KEY_DIR}/built-in-2.pem built_in_2)
add_executable(quorvel_client_keyed ${PROJECT_SOURCE_DIR}/tests/e2e/client_at_main.cc)
target_link_libraries(quorvel_client_keyed PRIVATE quorvel_app)
quorvel_bake_list_keys(quorvel_client_keyed "${built_in_1};${built_in_2}")
