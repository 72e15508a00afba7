# What both layering checks do with a small project: configure it with the compiler under test and
# build it.
#
# Configures the project at <source> in <dir> (with the settings that follow) and builds it; one that
# does not even configure is fatal, <what> naming it. Sets <ok> to TRUE when it built and <log> to
# what the build said.
function(configure_and_build what source dir ok log)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${source} -B ${dir} -G Ninja -DCMAKE_CXX_COMPILER=${CXX} ${ARGN}
    RESULT_VARIABLE configured OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "${what} does not configure:\n${out}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir}
    RESULT_VARIABLE built OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(built EQUAL 0)
    set(${ok} TRUE PARENT_SCOPE)
  else()
    set(${ok} FALSE PARENT_SCOPE)
  endif()
  set(${log} "${out}" PARENT_SCOPE)
endfunction()
