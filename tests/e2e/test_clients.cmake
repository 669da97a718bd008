# The test builds of the client, for the native and the Windows build alike:
#   quorvel_client_at     the client with the server's base URL taken from its
#                         first argument (and list keys from --list-key=KEY);
#                         built without list keys, as a build without
#                         QUORVEL_LIST_KEYS is
#   quorvel_client_keyed  the same with two list keys built in, the way the
#                         shipped client gets QUORVEL_LIST_KEYS; the keys are
#                         made here, and the scenarios sign with their
#                         private halves in QUORVEL_TEST_KEY_DIR
#   quorvel_client_next   quorvel_client_keyed with the next patch version
#                         (1.0.0 gives 1.0.1): a later build of the same
#                         source, for a publisher to announce. A target of
#                         this build rather than a configure of its own: one
#                         more link, not a second build tree
set(QUORVEL_TEST_KEY_DIR ${CMAKE_BINARY_DIR}/test-list-keys)

add_executable(quorvel_client_at ${PROJECT_SOURCE_DIR}/tests/e2e/client_at_main.cc)
target_link_libraries(quorvel_client_at PRIVATE quorvel_app)
quorvel_describe_client(quorvel_client_at KEYS "")

quorvel_test_list_key(${QUORVEL_TEST_KEY_DIR}/built-in-1.pem built_in_1)
quorvel_test_list_key(${QUORVEL_TEST_KEY_DIR}/built-in-2.pem built_in_2)
add_executable(quorvel_client_keyed ${PROJECT_SOURCE_DIR}/tests/e2e/client_at_main.cc)
target_link_libraries(quorvel_client_keyed PRIVATE quorvel_app)
quorvel_describe_client(quorvel_client_keyed KEYS "${built_in_1};${built_in_2}")

quorvel_next_patch_version(${PROJECT_VERSION} QUORVEL_NEXT_VERSION)
add_executable(quorvel_client_next ${PROJECT_SOURCE_DIR}/tests/e2e/client_at_main.cc)
target_link_libraries(quorvel_client_next PRIVATE quorvel_app)
quorvel_describe_client(quorvel_client_next KEYS "${built_in_1};${built_in_2}" VERSION ${QUORVEL_NEXT_VERSION})
