# Builds the kcp-go peer (tests/interop/kcppeer) offline from Debian's
# golang-github-xtaci-kcp-dev, in GOPATH mode, into the build tree. Defines the target
# veyra_kcppeer and sets VEYRA_KCPPEER to the program's path. Linux only.
if(TARGET veyra_kcppeer)
  return()
endif()
find_program(VEYRA_GO go)
if(NOT VEYRA_GO OR NOT EXISTS /usr/share/gocode/src/github.com/xtaci/kcp-go/kcp.go)
  message(FATAL_ERROR "go and golang-github-xtaci-kcp-dev are needed: run scripts/install-deps")
endif()
set(VEYRA_KCPPEER ${CMAKE_BINARY_DIR}/tests/interop/kcppeer/kcppeer CACHE INTERNAL "")
add_custom_command(OUTPUT ${VEYRA_KCPPEER}
  COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode GOPROXY=off
          GOFLAGS= GOCACHE=${CMAKE_BINARY_DIR}/tests/interop/kcppeer/gocache
          ${VEYRA_GO} build -o ${VEYRA_KCPPEER} main.go
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/main.go
  COMMENT "Building the kcp-go peer"
  VERBATIM)
add_custom_target(veyra_kcppeer ALL DEPENDS ${VEYRA_KCPPEER})
