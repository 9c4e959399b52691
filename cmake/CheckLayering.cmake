# cmake -DVESK_SOURCE_DIR=<source root> -DVESK_LAYERING=<build>/layering/VeskLayering.cmake
#       -P cmake/CheckLayering.cmake
#
# Reads every .h and .cpp of the code folders the build configured and fails
# when one includes a project header ("folder/...") that its folder's
# CMakeLists.txt does not let it use (cmake/VeskLayering.cmake says the rule).
# Each such include is one line: the file, the include and what it may use.
# It fails too when a file outside net/ includes a system socket header, unless
# the file is a test, a test fixture or named in VESK_SOCKET_FILES.
# The sources are read afresh on every run; a new file takes its folder's rule.

cmake_minimum_required(VERSION 3.25)

if(NOT VESK_SOURCE_DIR OR NOT VESK_LAYERING)
  message(FATAL_ERROR "usage: cmake -DVESK_SOURCE_DIR=... -DVESK_LAYERING=... -P CheckLayering.cmake")
endif()
include(${VESK_LAYERING})

# Project headers are included by their path from the source root, and the
# first component of that path is one of the source root's folders.
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${VESK_SOURCE_DIR} ${VESK_SOURCE_DIR}/*)
set(project_folders "")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${VESK_SOURCE_DIR}/${entry} AND EXISTS ${VESK_SOURCE_DIR}/${entry}/CMakeLists.txt)
    list(APPEND project_folders ${entry})
  endif()
endforeach()

# The system's socket headers, which only net/ includes (tests aside).
set(socket_include
    "^[ \t]*#[ \t]*include[ \t]*<(sys/socket|netinet/[a-z_]+|arpa/inet|netdb|poll|sys/eventfd)\\.h>")

set(checked 0)
set(faults 0)
foreach(folder IN LISTS VESK_LAYER_FOLDERS)
  file(GLOB_RECURSE files RELATIVE ${VESK_SOURCE_DIR}
    ${VESK_SOURCE_DIR}/${folder}/*.h ${VESK_SOURCE_DIR}/${folder}/*.cpp)
  list(SORT files)
  foreach(file IN LISTS files)
    if(DEFINED "VESK_LAYER_FILE_${file}")
      set(allowed "${VESK_LAYER_FILE_${file}}")
    elseif(file MATCHES "/testing/")
      set(allowed "${VESK_LAYER_TESTING_${folder}}")
    else()
      set(allowed "${VESK_LAYER_DIR_${folder}}")
    endif()
    math(EXPR checked "${checked} + 1")
    file(STRINGS ${VESK_SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      string(REGEX REPLACE "/.*" "" header_folder "${header}")
      if(header STREQUAL header_folder OR NOT header_folder IN_LIST project_folders)
        continue()
      endif()
      set(ok FALSE)
      foreach(grant IN LISTS allowed)
        string(FIND "${header}" "${grant}" at)
        if(at EQUAL 0)
          set(ok TRUE)
          break()
        endif()
      endforeach()
      if(NOT ok)
        string(REPLACE ";" ", " shown "${allowed}")
        message("${file}: #include \"${header}\": ${folder}/ may use only ${shown}")
        math(EXPR faults "${faults} + 1")
      endif()
    endforeach()
    if(folder STREQUAL "net" OR file MATCHES "Test\\.cpp$" OR file MATCHES "/testing/" OR
       file IN_LIST VESK_SOCKET_FILES)
      continue()
    endif()
    file(STRINGS ${VESK_SOURCE_DIR}/${file} socket_lines REGEX "${socket_include}")
    foreach(line IN LISTS socket_lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*(<[^>]+>).*" "\\1" header "${line}")
      message("${file}: #include ${header}: socket code lives in net/")
      math(EXPR faults "${faults} + 1")
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no source files found under ${VESK_SOURCE_DIR}")
endif()
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) of a folder the including folder does not link, "
                      "or of a socket header outside net/; link the library in its "
                      "CMakeLists.txt, move the code down, or use net/")
endif()
