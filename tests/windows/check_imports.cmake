cmake_minimum_required(VERSION 3.25)
# Fails unless the exe named by EXE imports only DLLs that ship with
# Windows 10: the C++ runtime, winpthread and zlib must be linked in.
# Run as: cmake -DOBJDUMP=... -DEXE=... -P check_imports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "no imported DLLs found in ${EXE}")
endif()
set(system_dlls kernel32.dll winhttp.dll bcrypt.dll advapi32.dll user32.dll msvcrt.dll ucrtbase.dll ws2_32.dll
    shell32.dll ole32.dll crypt32.dll secur32.dll ntdll.dll)
set(foreign "")
foreach(line ${lines})
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  # The universal C runtime comes as api-ms-win-crt-*.dll forwarders.
  if(NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-")
    list(APPEND foreign ${dll})
  endif()
  message(STATUS "imports ${dll}")
endforeach()
if(foreign)
  message(FATAL_ERROR "${EXE} needs DLLs that Windows does not ship: ${foreign}")
endif()
