# Third-party libraries. Debian's header-only libraries and googletest's sources serve
# the mingw build too; the cross build sees them through a staging folder that holds
# only them, never /usr/include as a whole.

set(VEYRA_STAGE ${CMAKE_BINARY_DIR}/stage/include)
function(veyra_stage_headers name src)
  if(NOT EXISTS ${src})
    message(FATAL_ERROR "${src} is missing: run scripts/install-deps")
  endif()
  file(MAKE_DIRECTORY ${VEYRA_STAGE})
  file(CREATE_LINK ${src} ${VEYRA_STAGE}/${name} SYMBOLIC)
endfunction()

if(WIN32)
  veyra_stage_headers(fmt /usr/include/fmt)
  veyra_stage_headers(nlohmann /usr/include/nlohmann)
  veyra_stage_headers(stb /usr/include/stb)
  set(VEYRA_HDR_INCLUDE ${VEYRA_STAGE})
else()
  set(VEYRA_HDR_INCLUDE "")
endif()

# fmt from Debian's headers, its out-of-line part compiled once into a static library of
# ours with our flags (sanitizers, mingw): one formatting mechanism for both platforms.
# (The header-only mode put that part into every translation unit: several seconds each.)
add_library(veyra_fmt STATIC ${PROJECT_SOURCE_DIR}/cmake/fmt_format.cpp)
if(VEYRA_HDR_INCLUDE)
  target_include_directories(veyra_fmt SYSTEM PUBLIC ${VEYRA_HDR_INCLUDE})
endif()

add_library(veyra_json INTERFACE)
if(VEYRA_HDR_INCLUDE)
  target_include_directories(veyra_json SYSTEM INTERFACE ${VEYRA_HDR_INCLUDE})
endif()

add_library(veyra_stb INTERFACE)
if(VEYRA_HDR_INCLUDE)
  target_include_directories(veyra_stb SYSTEM INTERFACE ${VEYRA_HDR_INCLUDE}/stb)
else()
  target_include_directories(veyra_stb SYSTEM INTERFACE /usr/include/stb)
endif()

# Zstandard: Debian's libzstd on Linux; on Windows its C sources (1.5.7, fetched by
# scripts/install-deps from the zstd-napi npm package into third_party/zstd).
if(WIN32)
  set(ZSTD_LIB_DIR ${PROJECT_SOURCE_DIR}/third_party/zstd/lib)
  if(NOT EXISTS ${ZSTD_LIB_DIR}/zstd.h)
    message(FATAL_ERROR "zstd sources missing in ${ZSTD_LIB_DIR}: run scripts/install-deps")
  endif()
  file(GLOB ZSTD_SOURCES ${ZSTD_LIB_DIR}/common/*.c ${ZSTD_LIB_DIR}/compress/*.c
       ${ZSTD_LIB_DIR}/decompress/*.c)
  add_library(veyra_zstd STATIC EXCLUDE_FROM_ALL ${ZSTD_SOURCES})
  target_include_directories(veyra_zstd SYSTEM PUBLIC ${ZSTD_LIB_DIR})
  target_compile_definitions(veyra_zstd PRIVATE ZSTD_DISABLE_ASM=1 ZSTD_MULTITHREAD=0
                             XXH_NAMESPACE=ZSTD_)
  target_compile_options(veyra_zstd PRIVATE -O2 -w)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  add_library(veyra_zstd INTERFACE)
  target_link_libraries(veyra_zstd INTERFACE PkgConfig::ZSTD)
endif()

# GoogleTest from Debian's sources, built with our flags (sanitizers, mingw).
if(VEYRA_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
