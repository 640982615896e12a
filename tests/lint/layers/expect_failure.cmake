# Runs a check of the tree (scripts/check-layers, scripts/check-rooms) on a fixture tree that breaks
# its rules and passes when the check fails with exactly the findings in the fixture's expected.txt.
#   cmake -DPYTHON=... -DCHECK=scripts/check-layers -DFIXTURE=<folder> -P expect_failure.cmake
get_filename_component(name "${CHECK}" NAME)
execute_process(COMMAND "${PYTHON}" "${CHECK}" "${FIXTURE}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(READ "${FIXTURE}/expected.txt" expected)
if(rc EQUAL 0)
  message(FATAL_ERROR "${name} passed on ${FIXTURE}, which breaks its rules:\n${out}")
endif()
if(NOT err STREQUAL expected)
  message(FATAL_ERROR "${name} on ${FIXTURE} reported\n${err}\ninstead of\n${expected}")
endif()
message(STATUS "${name} failed on ${FIXTURE} as expected:\n${err}")
