# Runs the layering check on a fixture tree that breaks the rules and passes when the check
# fails with exactly the findings in the fixture's expected.txt.
#   cmake -DPYTHON=... -DCHECK=scripts/check-layers -DFIXTURE=<folder> -P expect_failure.cmake
execute_process(COMMAND "${PYTHON}" "${CHECK}" "${FIXTURE}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(READ "${FIXTURE}/expected.txt" expected)
if(rc EQUAL 0)
  message(FATAL_ERROR "check-layers passed on ${FIXTURE}, which breaks the layering:\n${out}")
endif()
if(NOT err STREQUAL expected)
  message(FATAL_ERROR "check-layers on ${FIXTURE} reported\n${err}\ninstead of\n${expected}")
endif()
message(STATUS "check-layers failed on ${FIXTURE} as expected:\n${err}")
