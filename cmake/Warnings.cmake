# Project-wide warning set. VEYRA_WERROR (on in every preset) turns them into errors.
option(VEYRA_WERROR "Treat warnings as errors" OFF)

add_library(veyra_warnings INTERFACE)
target_compile_options(veyra_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  $<$<BOOL:${VEYRA_WERROR}>:-Werror>)
