# Declaring tests. Every test goes through veyra_add_gtest, veyra_add_test or
# veyra_fuzz_target (cmake/Fuzz.cmake), so that
#  - a build preset can build just the programs of the tests it runs: VEYRA_TEST_LABELS
#    (a regular expression over labels, as ctest -L takes it; empty: every test) selects
#    the tests whose programs the target `veyra_test_programs` builds; the sanitizer
#    presets build only that target;
#  - a GoogleTest binary whose every test skipped shows as Skipped in ctest, not Passed.
# Labels used: unit sim session interop e2e netns gui windows windows-e2e slow.
# Tests that cannot share the machine with others at the same time (fixed ports, a Wine
# prefix's wineserver restarted, a private display) say so with RUN_SERIAL or RESOURCE_LOCK:
# ctest runs the rest side by side.
set(VEYRA_TEST_LABELS "" CACHE STRING
    "Regular expression over test labels: the tests whose programs veyra_test_programs builds")
if(NOT TARGET veyra_test_programs)
  add_custom_target(veyra_test_programs)
endif()

# Printed by a GoogleTest binary in which no test ran to the end and none failed.
set(VEYRA_ALL_SKIPPED_MARKER "veyra-test: every test skipped")

# True in ${out} when one of ${labels} matches VEYRA_TEST_LABELS.
function(veyra_labels_selected out labels)
  set(sel FALSE)
  if(VEYRA_TEST_LABELS STREQUAL "")
    set(sel TRUE)
  else()
    foreach(l ${labels})
      if(l MATCHES "${VEYRA_TEST_LABELS}")
        set(sel TRUE)
      endif()
    endforeach()
  endif()
  set(${out} ${sel} PARENT_SCOPE)
endfunction()

# Labels as given, "unit" by default, plus "windows" in the Windows build.
function(veyra_test_labels out)
  set(labels ${ARGN})
  if(NOT labels)
    set(labels unit)
  endif()
  if(WIN32 AND NOT "windows" IN_LIST labels)
    list(APPEND labels windows)
  endif()
  set(${out} "${labels}" PARENT_SCOPE)
endfunction()

# veyra_add_test(<name> COMMAND ... TARGETS <programs the command runs>... [LABELS ...]
#                [TIMEOUT s])
# A test that is not a GoogleTest binary of ours: a script, a wrapper, the product itself.
# TARGETS are built with the test's programs.
function(veyra_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND;TARGETS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  veyra_test_labels(labels ${T_LABELS})
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
  veyra_labels_selected(sel "${labels}")
  if(sel AND T_TARGETS)
    add_dependencies(veyra_test_programs ${T_TARGETS})
  endif()
endfunction()

# veyra_platform_sources(<out> <suffix> stem...): each stem with "_linux" or "_windows"
# (the target OS) and the suffix appended, the one place that picks a system's files.
function(veyra_platform_sources out suffix)
  if(WIN32)
    set(os windows)
  else()
    set(os linux)
  endif()
  set(srcs)
  foreach(stem ${ARGN})
    list(APPEND srcs ${stem}_${os}${suffix})
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# veyra_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [ARGS ...] [NO_MAIN])
# One GoogleTest binary = one CTest test (cheap under Wine, where every start costs ~1 s).
# PLATFORM stems name per-OS test files: <stem>_linux_test.cpp or <stem>_windows_test.cpp.
function(veyra_add_gtest name)
  cmake_parse_arguments(T "NO_MAIN" "TIMEOUT" "SOURCES;PLATFORM;LIBS;LABELS;ARGS" ${ARGN})
  veyra_platform_sources(platform_srcs "_test.cpp" ${T_PLATFORM})
  add_executable(${name} ${T_SOURCES} ${platform_srcs})
  if(T_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock veyra_warnings)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock veyra_warnings)
  endif()
  target_link_libraries(${name} PRIVATE veyra_gtest_skip_marker)
  veyra_add_test(${name} COMMAND ${name} ${T_ARGS} TARGETS ${name} LABELS ${T_LABELS}
                 TIMEOUT ${T_TIMEOUT})
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "${VEYRA_ALL_SKIPPED_MARKER}")
endfunction()

# The listener behind the skip marker, linked into every GoogleTest binary.
if(VEYRA_BUILD_TESTS AND NOT TARGET veyra_gtest_skip_marker)
  add_library(veyra_gtest_skip_marker OBJECT
              ${PROJECT_SOURCE_DIR}/tests/support/skip_marker.cpp)
  target_link_libraries(veyra_gtest_skip_marker PRIVATE GTest::gtest veyra_warnings)
  target_compile_definitions(veyra_gtest_skip_marker PRIVATE
                             VEYRA_ALL_SKIPPED_MARKER="${VEYRA_ALL_SKIPPED_MARKER}")
endif()

# veyra_library(<name> [SOURCES ...] [PLATFORM stem...] [DEPS ...] [PRIVATE_DEPS ...])
# PLATFORM stems get "_linux.cpp" or "_windows.cpp" appended for the target OS.
function(veyra_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PLATFORM;DEPS;PRIVATE_DEPS" ${ARGN})
  veyra_platform_sources(platform_srcs ".cpp" ${L_PLATFORM})
  add_library(${name} STATIC ${L_SOURCES} ${platform_srcs})
  target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS} veyra_warnings)
endfunction()

# Adds every child folder of the current source folder that has a CMakeLists.txt, so
# new modules need no edit of their parent.
function(veyra_add_child_dirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
