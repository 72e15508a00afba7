# Shows that the build stops an upward include: a probe that a layer's source could be, compiled
# with the layer's real include folders, builds when it includes a header of a lower layer and
# fails, not finding the header, when it includes one of a higher layer. The same higher header
# builds with the whole engine's folders (what the engine's tests see), so the failure is the
# layer's and not a broken header.
#
#   cmake -DPROBE_DIR=<this folder> -DWORK=<scratch folder> -DCXX=<compiler>
#         -DLAYER=<settings of the layer> -DWHOLE=<settings of the whole engine>
#         -DLOWER=<header> -DUPPER=<header> -P check_layering.cmake
foreach(v PROBE_DIR WORK CXX LAYER WHOLE LOWER UPPER)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "check_layering.cmake needs -D${v}=...")
  endif()
endforeach()

# Builds the probe; sets <ok> to TRUE when it built and <log> to what the compiler said.
function(probe_build name settings header ok log)
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${PROBE_DIR} -B ${dir} -G Ninja -DCMAKE_CXX_COMPILER=${CXX}
      -DSETTINGS=${settings} -DPROBE_HEADER=${header}
    RESULT_VARIABLE configured OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "the probe project (${name}) does not configure:\n${out}")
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

probe_build(lower ${LAYER} ${LOWER} ok log)
if(NOT ok)
  message(FATAL_ERROR "the layer cannot include the lower header ${LOWER}:\n${log}")
endif()
message(STATUS "includes ${LOWER} from the layer: builds")

probe_build(whole ${WHOLE} ${UPPER} ok log)
if(NOT ok)
  message(FATAL_ERROR "the header ${UPPER} does not build even with the whole engine's folders:\n${log}")
endif()
message(STATUS "includes ${UPPER} with the whole engine's folders: builds")

probe_build(upper ${LAYER} ${UPPER} ok log)
if(ok)
  message(FATAL_ERROR "the layer includes the higher header ${UPPER} and still builds")
endif()
string(FIND "${log}" "${UPPER}: No such file or directory" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the upward include failed, but not for want of the header:\n${log}")
endif()
message(STATUS "includes ${UPPER} from the layer: fails (${UPPER}: No such file or directory)")
