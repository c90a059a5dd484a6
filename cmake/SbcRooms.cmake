# Helpers shared by every room.
#
# sbc_room_library(<target> [DIRS d1 d2 ...] [EXCLUDE regex] [DEPS lib ...])
#   EXCLUDE is matched against "/<path below the room>".
#   A static library made of every .cpp/.h/.qrc below the listed directories
#   (relative to the calling CMakeLists.txt; default "."). When no source is
#   there yet, an INTERFACE library of the same name carries the include paths
#   and dependencies, so dependants link either way.
#
# sbc_add_qtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s]
#               [FIXTURES ...] [RESOURCE_LOCK ...] [ENV ...])
#   A Qt Test executable registered with ctest. Tests below tests/unit carry
#   the label "unit", tests below tests/integration the label "integration"
#   (ctest -L unit runs only the socket-free suites); LABELS adds more.

set(SBC_SOURCE_ROOT ${CMAKE_SOURCE_DIR})

function(sbc_room_library target)
  cmake_parse_arguments(A "" "EXCLUDE" "DIRS;DEPS" ${ARGN})
  if(NOT A_DIRS)
    set(A_DIRS .)
  endif()
  set(files)
  foreach(d IN LISTS A_DIRS)
    file(GLOB_RECURSE f CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c
      ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.h
      ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.qrc)
    list(APPEND files ${f})
  endforeach()
  if(A_EXCLUDE)
    # The pattern is matched against the path below this room ("/main/x.cpp"),
    # never against where the tree was checked out.
    set(kept)
    foreach(f IN LISTS files)
      file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${f})
      if(NOT "/${rel}" MATCHES "${A_EXCLUDE}")
        list(APPEND kept ${f})
      endif()
    endforeach()
    set(files ${kept})
  endif()
  set(srcs ${files})
  list(FILTER srcs INCLUDE REGEX "\\.(cpp|c)$")
  if(srcs)
    add_library(${target} STATIC ${files})
    target_include_directories(${target} PUBLIC ${SBC_SOURCE_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${A_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${SBC_SOURCE_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
endfunction()

function(sbc_add_qtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;FIXTURES;RESOURCE_LOCK;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE Qt5::Test Qt5::Core ${A_LIBS})
  target_include_directories(${name} PRIVATE ${SBC_SOURCE_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # Tests that load the Firebird client: at exit the client has unloaded
  # plugins whose stale thread-local entries can crash the leak checker's walk
  # over thread-local storage ("Tracer caught signal 11"). Leaks are still
  # checked, without thread-local storage as a root.
  set(lsan "suppressions=${SBC_SOURCE_ROOT}/tests/lsan.supp:print_suppressions=0")
  if("firebird" IN_LIST A_FIXTURES)
    string(APPEND lsan ":use_tls=0")
  endif()
  set(env "QT_QPA_PLATFORM=offscreen"
          "SBC_SOURCE_DIR=${SBC_SOURCE_ROOT}"
          "SBC_BINARY_DIR=${CMAKE_BINARY_DIR}"
          "LSAN_OPTIONS=${lsan}"
          "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
          ${A_ENV})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${env}")
  file(RELATIVE_PATH rel ${SBC_SOURCE_ROOT}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^(unit|integration)(/|$)")
    list(PREPEND A_LABELS ${CMAKE_MATCH_1})
  endif()
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if(A_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${A_FIXTURES}")
  endif()
  if(A_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
endfunction()
