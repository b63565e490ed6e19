# Runs a fuzz target once on every file of the given folders, without fuzzing, and fails when
# any input makes it crash. Missing folders hold no inputs.
#   cmake -DFUZZER=path/to/fuzz_x -DINPUTS="folder;folder" -P run_inputs.cmake
set(inputs)
foreach(folder IN LISTS INPUTS)
  file(GLOB found LIST_DIRECTORIES false "${folder}/*")
  list(APPEND inputs ${found})
endforeach()
list(LENGTH inputs count)
if(count EQUAL 0)
  message(STATUS "no inputs for ${FUZZER}")
  return()
endif()
list(SORT inputs)
execute_process(COMMAND ${FUZZER} ${inputs} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed on one of its ${count} inputs (status ${status})")
endif()
message(STATUS "${count} inputs passed")
