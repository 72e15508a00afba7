# Shows that the build itself stops what the layers forbid: builds the small tree of layers of
# build/CMakeLists.txt with the engine's own layer checks, once without a probe (it builds) and once
# with the probe (the build fails, and the check's message names what it found).
#
#   cmake -DREPO=<repository> -DWORK=<scratch folder> -DCXX=<compiler> -DHOOK_CHECK=<brenmoor-hook-check>
#         -DPROBE=<probe> -DEXPECT=<text of the failure> -P check_build.cmake
foreach(v REPO WORK CXX HOOK_CHECK PROBE EXPECT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "check_build.cmake needs -D${v}=...")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/configure_and_build.cmake)

# Configures and builds the tree with `probe`; sets <ok> when it built and <log> to its output.
function(build_tree probe ok log)
  set(dir ${WORK}/${probe})
  file(REMOVE_RECURSE ${dir})
  configure_and_build("the probe tree (${probe})" ${REPO}/engine/tests/layering/build ${dir}/build built out
    -DREPO=${REPO} -DTREE=${dir}/tree -DPROBE=${probe} -DHOOK_CHECK=${HOOK_CHECK})
  set(${ok} ${built} PARENT_SCOPE)
  set(${log} "${out}" PARENT_SCOPE)
endfunction()

build_tree(none ok log)
if(NOT ok)
  message(FATAL_ERROR "the tree without a probe does not build:\n${log}")
endif()
message(STATUS "without the probe the tree builds")

build_tree(${PROBE} ok log)
if(ok)
  message(FATAL_ERROR "the tree with the probe ${PROBE} builds:\n${log}")
endif()
string(FIND "${log}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the build with the probe ${PROBE} failed, but not with \"${EXPECT}\":\n${log}")
endif()
message(STATUS "with the probe ${PROBE} the build fails: ${EXPECT}")
file(REMOVE_RECURSE ${WORK})
