# cmake -DPROGRAM=<exe> [-DRUNNER=<wrapper>] -DEXPECT_EXIT=<code> -P start_log.cmake
# Runs the program with its standard output redirected, as a shell redirecting to a file
# would, and checks both how it ended and that its first line is the start line in the
# console format. (A pass pattern alone would let ctest ignore the exit code.)
execute_process(COMMAND ${RUNNER} ${PROGRAM}
                OUTPUT_VARIABLE out
                ERROR_VARIABLE err
                RESULT_VARIABLE rc
                TIMEOUT 240)
set(start "^\\[[0-9]+-[0-9]+-[0-9]+T[0-9]+:[0-9]+:[0-9]+\\.[0-9]+Z\\] \\[INFO\\] ")
string(APPEND start "\\[startup\\.cpp:[0-9]+\\] VeyraConnect Client starting\\.\\.\\.\r?\n")
set(problems "")
if(NOT "${rc}" STREQUAL "${EXPECT_EXIT}")
  string(APPEND problems "exit: ${rc}, want ${EXPECT_EXIT}\n")
endif()
if(NOT out MATCHES "${start}")
  string(APPEND problems "the first line is not the start line\n")
endif()
if(problems)
  message(FATAL_ERROR "${problems}--- standard output ---\n${out}--- standard error ---\n${err}")
endif()
message(STATUS "exit ${rc}, first line: the start line")
