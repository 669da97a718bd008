# What each client program says of itself (wire/self_description.h): its
# platform, its version, the server it was built for and its list keys,
# written into the program as one block that the client reads at run time
# and the publisher finds in the file. Every client target gets its own
# copy of src/app/self_description.cc, compiled with its own values, so
# that test programs can carry keys and a version of their own.

# The platform a client of this build runs on, as the list names it:
# "windows-x64", "linux-x64", "linux-arm64".
string(TOLOWER "${CMAKE_SYSTEM_NAME}" quorvel_system)
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" quorvel_processor)
if(quorvel_processor MATCHES "^(x86_64|amd64|x64)$")
  set(quorvel_processor x64)
elseif(quorvel_processor MATCHES "^(aarch64|arm64)$")
  set(quorvel_processor arm64)
endif()
set(QUORVEL_CLIENT_PLATFORM "${quorvel_system}-${quorvel_processor}")

# Builds the self-description into the program `target`: KEYS (a CMake
# list, checked as cmake/ListKeys.cmake checks QUORVEL_LIST_KEYS) and
# VERSION (MAJOR.MINOR.PATCH; the project's unless given).
function(quorvel_describe_client target)
  cmake_parse_arguments(arg "" "VERSION" "KEYS" ${ARGN})
  if(NOT DEFINED arg_VERSION)
    set(arg_VERSION ${PROJECT_VERSION})
  endif()
  if(NOT arg_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
    message(FATAL_ERROR "The client ${target} is given the version \"${arg_VERSION}\": "
                        "a client's version is MAJOR.MINOR.PATCH in decimal, such as 1.0.1")
  endif()
  quorvel_check_list_keys("${arg_KEYS}")
  string(REPLACE ";" " " joined "${arg_KEYS}")
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/app/self_description.cc)
  target_compile_definitions(${target} PRIVATE QUORVEL_LIST_KEYS="${joined}"
                             QUORVEL_CLIENT_VERSION="${arg_VERSION}" QUORVEL_CLIENT_PLATFORM="${QUORVEL_CLIENT_PLATFORM}")
endfunction()

# The version after `version` in its last field: 1.0.0 gives 1.0.1.
function(quorvel_next_patch_version version out)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" matched "${version}")
  math(EXPR patch "${CMAKE_MATCH_3} + 1")
  set(${out} "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${patch}" PARENT_SCOPE)
endfunction()
