# The public keys a client build trusts for the server's list
# (QUORVEL_LIST_KEYS), checked when the build is configured, and the test
# keys of the test programs; cmake/SelfDescription.cmake builds them into a
# client. The checks run the host's openssl command, so
# they work for a cross build as for a native one.
#
# A key is one line: the base64 of its SubjectPublicKeyInfo DER, which is the
# body of the PEM that `openssl ec -in key.pem -pubout` prints (named curve,
# uncompressed point), without its BEGIN/END lines and line breaks.

set(QUORVEL_LIST_KEYS_MODULE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(quorvel_find_openssl_program why)
  find_program(QUORVEL_OPENSSL_PROGRAM openssl)
  if(NOT QUORVEL_OPENSSL_PROGRAM)
    message(FATAL_ERROR "${why} needs the openssl command (Debian's openssl package)")
  endif()
endfunction()

# Fails the configure step, naming the key, unless every item of `keys` is a
# P-256 public key in the one-line form.
function(quorvel_check_list_keys keys)
  if(keys STREQUAL "")
    return()
  endif()
  quorvel_find_openssl_program("Checking QUORVEL_LIST_KEYS")
  set(scratch ${CMAKE_BINARY_DIR}/list-key-check.pem)
  set(number 0)
  foreach(key IN LISTS keys)
    math(EXPR number "${number} + 1")
    set(refused "QUORVEL_LIST_KEYS: key ${number} (\"${key}\") is not a P-256 public key")
    if(NOT key MATCHES "^[A-Za-z0-9+/]+=*$")
      message(FATAL_ERROR "${refused}: it is not base64 on one line (the body of the PEM that "
                          "`openssl ec -in key.pem -pubout` prints, without its BEGIN/END lines and line breaks)")
    endif()
    # PEM wants lines of 64 characters.
    set(pem "-----BEGIN PUBLIC KEY-----\n")
    string(LENGTH "${key}" length)
    foreach(at RANGE 0 ${length} 64)
      if(at LESS length)
        string(SUBSTRING "${key}" ${at} 64 line)
        string(APPEND pem "${line}\n")
      endif()
    endforeach()
    string(APPEND pem "-----END PUBLIC KEY-----\n")
    file(WRITE ${scratch} "${pem}")
    execute_process(COMMAND ${QUORVEL_OPENSSL_PROGRAM} pkey -pubin -in ${scratch} -noout -text_pub
                    RESULT_VARIABLE failed OUTPUT_VARIABLE text ERROR_QUIET)
    if(failed)
      file(REMOVE ${scratch})
      message(FATAL_ERROR "${refused}: openssl cannot read it as a public key")
    endif()
    if(NOT text MATCHES "ASN1 OID: prime256v1")
      file(REMOVE ${scratch})
      if(text MATCHES "ASN1 OID: ([A-Za-z0-9-]+)")
        message(FATAL_ERROR "${refused}: it is a key on the curve ${CMAKE_MATCH_1}")
      endif()
      message(FATAL_ERROR "${refused}: it is not an elliptic-curve key")
    endif()
    # The one form both platforms read: what `openssl ec -pubout` prints.
    execute_process(COMMAND ${QUORVEL_OPENSSL_PROGRAM} ec -pubin -in ${scratch} -pubout
                            -conv_form uncompressed -param_enc named_curve
                    RESULT_VARIABLE failed OUTPUT_VARIABLE canonical ERROR_QUIET)
    file(REMOVE ${scratch})
    string(REGEX REPLACE "-----[A-Z ]+-----|\n" "" canonical "${canonical}")
    if(failed OR NOT canonical STREQUAL key)
      message(FATAL_ERROR "${refused} in the one-line form (named curve, uncompressed point); "
                          "the same key in that form is \"${canonical}\"")
    endif()
  endforeach()
endfunction()

# A P-256 private key for tests at `path` (made once, when missing), and its
# public key in the one-line form in `out`.
function(quorvel_test_list_key path out)
  quorvel_find_openssl_program("Making the test list keys")
  if(NOT EXISTS ${path})
    get_filename_component(dir ${path} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    execute_process(COMMAND ${QUORVEL_OPENSSL_PROGRAM} genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256
                            -out ${path}
                    RESULT_VARIABLE failed ERROR_VARIABLE error)
    if(failed)
      message(FATAL_ERROR "openssl could not make the test key ${path}: ${error}")
    endif()
  endif()
  execute_process(COMMAND ${QUORVEL_OPENSSL_PROGRAM} pkey -in ${path} -pubout
                  RESULT_VARIABLE failed OUTPUT_VARIABLE pem ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "openssl could not read the test key ${path}: ${error}")
  endif()
  string(REGEX REPLACE "-----[A-Z ]+-----|\n" "" line "${pem}")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# `cmake -DQUORVEL_LIST_KEYS=... -P ListKeys.cmake` checks keys alone.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(CMAKE_BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR})
  quorvel_check_list_keys("${QUORVEL_LIST_KEYS}")
endif()
