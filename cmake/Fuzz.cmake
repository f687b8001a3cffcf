# veyra_fuzz_target(<name> <source> <libs...>)
# A libFuzzer-style target (LLVMFuzzerTestOneInput) with its seed corpus in
# tests/fuzz/corpus/<name without the fuzz_ prefix>/.
#  - fuzz preset (VEYRA_BUILD_FUZZ): built by an AFL++ compiler; scripts/fuzz runs it.
#    With afl-gcc-fast/afl-clang-fast (plugin instrumentation) it links AFL++'s
#    persistent libFuzzer driver. With the classic afl-gcc/afl-g++ (assembler
#    instrumentation, which has no persistent mode) it links replay_main.cpp, which
#    then reads one input from standard input under AFL's fork server. The fuzz preset
#    uses the classic compilers: Debian 12's afl-gcc-fast plugin refuses the current
#    g++ 12 build ("GCC and plugin have incompatible versions"), and clang up to 16
#    cannot compile libstdc++ 12's std::expected.
#  - test builds: linked with tests/fuzz/replay_main.cpp, which feeds it every file of
#    its corpus, and registered as a CTest test labelled unit, so the corpus is a
#    regression test in every preset (ASan and TSan included).
set(VEYRA_AFL_DRIVER /usr/lib/afl/libAFLDriver.a CACHE FILEPATH "AFL++ libFuzzer-style driver")
set(VEYRA_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/../tests/fuzz/replay_main.cpp)

function(veyra_fuzz_target name source)
  set(libs ${ARGN})
  string(REGEX REPLACE "^fuzz_" "" corpus_name ${name})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${corpus_name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "${name}: seed corpus ${corpus} is missing")
  endif()
  if(VEYRA_BUILD_FUZZ)
    get_filename_component(compiler ${CMAKE_CXX_COMPILER} NAME)
    if(compiler MATCHES "-fast")
      if(NOT EXISTS ${VEYRA_AFL_DRIVER})
        message(FATAL_ERROR "${VEYRA_AFL_DRIVER} missing: run scripts/install-deps (afl++)")
      endif()
      add_executable(${name} ${source})
      target_link_libraries(${name} PRIVATE ${libs} ${VEYRA_AFL_DRIVER} veyra_warnings)
    else()
      add_executable(${name} ${source} ${VEYRA_FUZZ_REPLAY_MAIN})
      target_link_libraries(${name} PRIVATE ${libs} veyra_warnings)
    endif()
  elseif(VEYRA_BUILD_TESTS)
    add_executable(${name} ${source} ${VEYRA_FUZZ_REPLAY_MAIN})
    target_link_libraries(${name} PRIVATE ${libs} veyra_warnings)
    if(WIN32)
      # Wine maps the Linux root to drive Z:.
      set(corpus "Z:${corpus}")
    endif()
    add_test(NAME ${name} COMMAND ${name} ${corpus})
    set(labels unit)
    if(WIN32)
      list(APPEND labels windows)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 300)
  endif()
endfunction()
