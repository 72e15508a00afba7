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

include(${CMAKE_CURRENT_LIST_DIR}/configure_and_build.cmake)

# Builds the probe; sets <ok> to TRUE when it built and <log> to what the compiler said.
function(probe_build name settings header ok log)
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  configure_and_build("the probe project (${name})" ${PROBE_DIR} ${dir} built out
    -DSETTINGS=${settings} -DPROBE_HEADER=${header})
  set(${ok} ${built} PARENT_SCOPE)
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
