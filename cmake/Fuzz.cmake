# veyra_fuzz_target(<name> <source> [libs...])
# A libFuzzer-style target (LLVMFuzzerTestOneInput) with its seed corpus in
# tests/fuzz/corpus/<name without "fuzz_">/.
#  - fuzz preset (VEYRA_BUILD_FUZZ): the target and the libraries it names are built
#    with g++'s -fsanitize-coverage=trace-pc, whose hook (tests/fuzz/afl_trace_pc.c)
#    feeds AFL++'s coverage map; linked with AFL++'s runtime and its libFuzzer driver
#    into build/fuzz/tests/fuzz/, where scripts/fuzz runs it. (AFL++'s own GCC plugin,
#    afl-g++-fast, only loads into the GCC build it was made for, not Debian's.)
#  - every other build: linked with replay_main.cpp, which feeds it each file of its
#    corpus, and registered as a CTest test (label unit), so the corpus is a regression
#    test on every platform.
#  - the fuzz preset builds only the target veyra_fuzz_targets: every fuzz target and what
#    it links.
if(NOT TARGET veyra_fuzz_targets)
  add_custom_target(veyra_fuzz_targets)
endif()
if(VEYRA_BUILD_FUZZ AND NOT TARGET veyra_afl_runtime)
  add_library(veyra_afl_runtime STATIC ${PROJECT_SOURCE_DIR}/tests/fuzz/afl_trace_pc.c)
  target_link_libraries(veyra_afl_runtime PUBLIC /usr/lib/afl/afl-compiler-rt.o)
endif()

# veyra_fuzz_uninstrumented(<library> <source>...)
# Builds these sources of an instrumented library without the coverage hook: arithmetic
# kernels whose branches do not depend on the input (Galois-field tables, matrix inversion,
# the SIMD multiply loops), where the hook runs on every block of every loop, adds no
# feedback and makes up most of an execution. Sources are relative to the library's folder.
function(veyra_fuzz_uninstrumented lib)
  if(NOT VEYRA_BUILD_FUZZ)
    return()
  endif()
  get_target_property(dir ${lib} SOURCE_DIR)
  foreach(src ${ARGN})
    set_source_files_properties(${dir}/${src} TARGET_DIRECTORY ${lib}
                                PROPERTIES COMPILE_OPTIONS -fno-sanitize-coverage=trace-pc)
  endforeach()
endfunction()

function(veyra_fuzz_target name source)
  set(libs ${ARGN})
  string(REGEX REPLACE "^fuzz_" "" corpus ${name})
  set(corpus_dir ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${corpus})
  if(VEYRA_BUILD_FUZZ)
    set(coverage $<$<COMPILE_LANGUAGE:CXX>:-fsanitize-coverage=trace-pc>)
    foreach(lib ${libs})
      if(TARGET ${lib})
        get_target_property(type ${lib} TYPE)
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
          target_compile_options(${lib} PRIVATE ${coverage})
          # Whatever else links an instrumented library needs the hook too.
          target_link_libraries(${lib} INTERFACE veyra_afl_runtime)
        endif()
      endif()
    endforeach()
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE ${coverage})
    target_link_libraries(${name} PRIVATE ${libs} veyra_afl_runtime /usr/lib/afl/libAFLDriver.a
                                          veyra_warnings)
  else()
    add_executable(${name} ${source} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    target_link_libraries(${name} PRIVATE ${libs} veyra_warnings)
    veyra_add_test(${name} COMMAND ${name} ${corpus_dir} TARGETS ${name} LABELS unit)
  endif()
  add_dependencies(veyra_fuzz_targets ${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                           ${PROJECT_BINARY_DIR}/tests/fuzz)
endfunction()
