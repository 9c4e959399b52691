# The layering of the code folders, checked by a test (label "unit").
#
# A file may include a project header ("folder/...") only of its own folder or
# of a folder whose library it reaches through target_link_libraries: every
# library a target links, and then what those link PUBLIC or INTERFACE
# (a PRIVATE link of a library gives its users nothing). A source file takes
# the targets of its own folder that compile it; a header, or a source in no
# target, takes its folder's programs and libraries, and a header under
# testing/ takes its folder's test programs as well. A target may name the
# headers it stands for in the property VESK_HEADERS (paths or path prefixes
# from the source root); without it a target stands for its whole folder.
#
# The system's socket headers (<sys/socket.h>, <netinet/...>, <arpa/inet.h>,
# <netdb.h>, <poll.h>, <sys/eventfd.h>) are for net/, the one home of socket
# code, and for tests and test fixtures (*Test.cpp, testing/). A target names
# any other source that must make the bare calls itself in the property
# VESK_SOCKET_SOURCES (paths relative to its folder), with the reason beside it.
#
# vesk_add_layering_check() runs after every folder is added: it writes what
# each file may use to <build>/layering/VeskLayering.cmake and registers the
# test, which reads the sources afresh on every run (cmake/CheckLayering.cmake).

# The folder (first path component below the source root) of a target, or
# empty for a target of the root CMakeLists.txt or one not built here.
function(_vesk_target_folder target out)
  set(folder "")
  get_target_property(imported ${target} IMPORTED)
  if(NOT imported)
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    if(rel AND NOT rel MATCHES "^\\.\\.")
      string(REGEX REPLACE "/.*" "" folder "${rel}")
    endif()
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

# The include paths a target stands for: VESK_HEADERS, else "<folder>/".
function(_vesk_target_grants target out)
  set(grants "")
  _vesk_target_folder(${target} folder)
  if(folder)
    get_target_property(headers ${target} VESK_HEADERS)
    if(headers)
      set(grants ${headers})
    else()
      set(grants "${folder}/")
    endif()
  endif()
  set(${out} ${grants} PARENT_SCOPE)
endfunction()

# The project targets among link items: generator expressions other than
# $<LINK_ONLY:...> of a PRIVATE link are left out, as are files and flags.
function(_vesk_link_targets items public_only out)
  set(targets "")
  foreach(item IN LISTS items)
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      if(public_only)
        continue()
      endif()
      set(item "${CMAKE_MATCH_1}")
    endif()
    if(item MATCHES "\\$<" OR NOT TARGET "${item}")
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    list(APPEND targets ${item})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# What a user of <target> may include: the target's own grants and those of
# everything it links PUBLIC or INTERFACE, transitively.
function(_vesk_public_grants target out)
  get_property(known GLOBAL PROPERTY _VESK_PUBLIC_GRANTS_${target} SET)
  if(NOT known)
    _vesk_target_grants(${target} grants)
    get_target_property(imported ${target} IMPORTED)
    if(NOT imported)
      get_target_property(items ${target} INTERFACE_LINK_LIBRARIES)
      if(items)
        _vesk_link_targets("${items}" TRUE deps)
        foreach(dep IN LISTS deps)
          _vesk_public_grants(${dep} more)
          list(APPEND grants ${more})
        endforeach()
      endif()
    endif()
    list(REMOVE_DUPLICATES grants)
    set_property(GLOBAL PROPERTY _VESK_PUBLIC_GRANTS_${target} "${grants}")
  endif()
  get_property(grants GLOBAL PROPERTY _VESK_PUBLIC_GRANTS_${target})
  set(${out} ${grants} PARENT_SCOPE)
endfunction()

# What the sources of <target> may include: its folder and the public grants
# of everything it links (an INTERFACE library's headers use what it links).
function(_vesk_own_grants target out)
  _vesk_target_folder(${target} folder)
  set(grants "${folder}/")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(items ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(items ${target} LINK_LIBRARIES)
  endif()
  if(items)
    _vesk_link_targets("${items}" FALSE deps)
    foreach(dep IN LISTS deps)
      _vesk_public_grants(${dep} more)
      list(APPEND grants ${more})
    endforeach()
  endif()
  list(REMOVE_DUPLICATES grants)
  set(${out} ${grants} PARENT_SCOPE)
endfunction()

function(_vesk_directory_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _vesk_directory_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(vesk_add_layering_check)
  if(NOT VESK_BUILD_TESTS)
    return()
  endif()
  _vesk_directory_targets(${PROJECT_SOURCE_DIR} targets)
  set(folders "")
  foreach(target IN LISTS targets)
    _vesk_target_folder(${target} folder)
    if(NOT folder)
      continue()
    endif()
    list(APPEND folders ${folder})
    _vesk_own_grants(${target} grants)
    get_target_property(is_test ${target} VESK_TEST)
    if(is_test)
      set(kind TESTS)
    else()
      set(kind PROGRAMS)
    endif()
    set_property(GLOBAL APPEND PROPERTY _VESK_${kind}_${folder} ${grants})
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(socket_sources ${target} VESK_SOCKET_SOURCES)
    if(socket_sources)
      foreach(source IN LISTS socket_sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
        set_property(GLOBAL APPEND PROPERTY _VESK_SOCKET_FILES ${rel})
      endforeach()
    endif()
    foreach(source IN LISTS sources)
      if(source MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
      if(rel MATCHES "^${folder}/")
        set_property(GLOBAL APPEND PROPERTY _VESK_FILE_${rel} ${grants})
        set_property(GLOBAL APPEND PROPERTY _VESK_FILES ${rel})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES folders)

  set(text "# Written by cmake/VeskLayering.cmake at configure time.\n")
  string(APPEND text "set(VESK_LAYER_FOLDERS \"${folders}\")\n")
  foreach(folder IN LISTS folders)
    get_property(programs GLOBAL PROPERTY _VESK_PROGRAMS_${folder})
    get_property(tests GLOBAL PROPERTY _VESK_TESTS_${folder})
    if(NOT programs)
      set(programs ${tests})
    endif()
    set(testing ${programs} ${tests})
    list(REMOVE_DUPLICATES programs)
    list(REMOVE_DUPLICATES testing)
    string(APPEND text "set(\"VESK_LAYER_DIR_${folder}\" \"${programs}\")\n")
    string(APPEND text "set(\"VESK_LAYER_TESTING_${folder}\" \"${testing}\")\n")
  endforeach()
  get_property(socket_files GLOBAL PROPERTY _VESK_SOCKET_FILES)
  string(APPEND text "set(VESK_SOCKET_FILES \"${socket_files}\")\n")
  get_property(files GLOBAL PROPERTY _VESK_FILES)
  list(REMOVE_DUPLICATES files)
  foreach(file IN LISTS files)
    get_property(grants GLOBAL PROPERTY _VESK_FILE_${file})
    list(REMOVE_DUPLICATES grants)
    string(APPEND text "set(\"VESK_LAYER_FILE_${file}\" \"${grants}\")\n")
  endforeach()
  set(manifest ${CMAKE_BINARY_DIR}/layering/VeskLayering.cmake)
  file(CONFIGURE OUTPUT ${manifest} CONTENT "${text}" @ONLY)

  add_test(NAME layering_check
    COMMAND ${CMAKE_COMMAND} -DVESK_SOURCE_DIR=${PROJECT_SOURCE_DIR} -DVESK_LAYERING=${manifest}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayering.cmake)
  set_tests_properties(layering_check PROPERTIES TIMEOUT 60 LABELS unit)

  # The check itself, on a two-folder tree (cmake/testing/layering/): the
  # upward include is named with its folder's allowed list, the downward one
  # passes; a socket header is named in a source of low/, and passes in a
  # test and in a source that high/ names in VESK_SOCKET_FILES.
  set(fixture ${PROJECT_SOURCE_DIR}/cmake/testing/layering)
  add_test(NAME layering_check_fixture
    COMMAND ${CMAKE_COMMAND} -DVESK_SOURCE_DIR=${fixture} -DVESK_LAYERING=${fixture}/Layering.cmake
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayering.cmake)
  set_tests_properties(layering_check_fixture PROPERTIES TIMEOUT 60 LABELS unit
    PASS_REGULAR_EXPRESSION "low/LowUnit.cpp: #include \"high/HighUnit.h\": low/ may use only low/\n.*low/LowUnit.cpp: #include <sys/socket.h>: socket code lives in net/\n"
    FAIL_REGULAR_EXPRESSION "high/HighUnit(Test)?\\.cpp:")
endfunction()
