# The installed tree: `cmake --install <build> --prefix <dir>` gives
#   bin/               the programs (the launcher, the desktop program, the camera server, the RPC
#                      tools, the makers of the synthetic brain data set and its tract caches)
#   lib/               the engine builds with their display parts, the object library, the retina, fibre tracking and the GPU
#                      node plug-in; the programs load them from ../lib beside their own folder and
#                      find each other there through their run path ($ORIGIN/../lib)
#   include/varnel/    the headers of the object library's exported entries: the factories and the
#                      interfaces of the objects they make (the library's own classes left out)
#   lib/cmake/Brenmoor the package that find_package(Brenmoor) reads
#   share/Brenmoor/    the projects (projects/default, the main job's project) and the dialog
#                      templates and icons that host programs carry
# Included at the end of the top-level list, after every component has made its targets.
include(CMakePackageConfigHelpers)

set(BRENMOOR_INSTALL_BINDIR bin)
set(BRENMOOR_INSTALL_LIBDIR lib)
set(BRENMOOR_INSTALL_INCLUDEDIR include)
set(BRENMOOR_INSTALL_CMAKEDIR lib/cmake/Brenmoor)
set(BRENMOOR_INSTALL_DATADIR share/Brenmoor)

# The programs a user runs. A program that this configuration does not build (the desktop
# program without Qt, for example) is left out.
set(brenmoor_installed_programs
  Tallowin64 BrenmoorIDE Glimmerd neurontoggle neuronprobe brenmoor-rpc-keys varnelinfo retinadump fibinfo
  brenmoor-brain-synth brenmoor-fib-synth brenmoor-tract-cache brenmoor-stimulus-video)
foreach(program ${brenmoor_installed_programs})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${BRENMOOR_INSTALL_BINDIR})
  endif()
endforeach()

# The libraries the programs load, one per instruction-set level where the build makes several.
set(brenmoor_installed_libraries Kilnworks64)
foreach(base Brenmoor64 Brenmoor64Display Optiloom64 BrenmoorTractoLib64)
  foreach(level ${BRENMOOR_ISA_LEVELS})
    list(APPEND brenmoor_installed_libraries ${base}${BRENMOOR_ISA_SUFFIX_${level}})
  endforeach()
endforeach()
foreach(library ${brenmoor_installed_libraries})
  if(TARGET ${library})
    install(TARGETS ${library}
      LIBRARY DESTINATION ${BRENMOOR_INSTALL_LIBDIR}
      RUNTIME DESTINATION ${BRENMOOR_INSTALL_BINDIR})
  endif()
endforeach()

# The exported package. The object library's headers are the source tree's while building and the
# installed ones after; its static parts (platform layer, messaging) stay inside the shared file.
get_target_property(varnel_includes Varnelcore64 INTERFACE_INCLUDE_DIRECTORIES)
set(varnel_build_includes "")
foreach(dir ${varnel_includes})
  list(APPEND varnel_build_includes "$<BUILD_INTERFACE:${dir}>")
endforeach()
set_target_properties(Varnelcore64 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${varnel_build_includes}")
target_include_directories(Varnelcore64 INTERFACE $<INSTALL_INTERFACE:${BRENMOOR_INSTALL_INCLUDEDIR}>)
# The headers need C++20 (std::endian, among others): a program that uses the package gets it.
target_compile_features(Varnelcore64 INTERFACE cxx_std_20)

# The request/reply client and API: VarnelRpcClientFactory and VarnelRpcApiFactory of the object
# library, declared in varnel/VarnelRpc.h.
add_library(brenmoor_rpc_client INTERFACE)
target_link_libraries(brenmoor_rpc_client INTERFACE Varnelcore64)
target_compile_features(brenmoor_rpc_client INTERFACE cxx_std_20)
set_target_properties(brenmoor_rpc_client PROPERTIES EXPORT_NAME RpcClient)
add_library(Brenmoor::RpcClient ALIAS brenmoor_rpc_client)
add_library(Brenmoor::Varnelcore64 ALIAS Varnelcore64)

install(TARGETS Varnelcore64 brenmoor_rpc_client EXPORT BrenmoorTargets
  LIBRARY DESTINATION ${BRENMOOR_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${BRENMOOR_INSTALL_BINDIR})
# The installed headers: those of the exported entries and of the interfaces they hand out, each
# less its blocks for the system alone (cmake/InstalledHeaders.cmake), so that every function they
# declare is one the library exports. The others (the barrier, the log, the timer, ...) are the
# system's own and stay out.
set(brenmoor_installed_headers VarnelTypes.h VarnelGuid.h VarnelObject.h VarnelExports.h VarnelMemory.h
  VarnelBlob.h VarnelEvent.h RpcDataMessage.h NeuronDataMap.h VarnelRpc.h)
set(brenmoor_header_sources ${brenmoor_installed_headers})
list(TRANSFORM brenmoor_header_sources PREPEND ${CMAKE_SOURCE_DIR}/objectlib/include/varnel/)
set(brenmoor_header_copies ${brenmoor_installed_headers})
list(TRANSFORM brenmoor_header_copies PREPEND ${CMAKE_BINARY_DIR}/package/include/varnel/)
add_custom_command(OUTPUT ${brenmoor_header_copies}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}/objectlib/include/varnel
    -DOUTPUT_DIR=${CMAKE_BINARY_DIR}/package/include/varnel "-DHEADERS=${brenmoor_installed_headers}"
    -P ${CMAKE_SOURCE_DIR}/cmake/InstalledHeaders.cmake
  DEPENDS ${brenmoor_header_sources} ${CMAKE_SOURCE_DIR}/cmake/InstalledHeaders.cmake
  COMMENT "The object library's installed headers" VERBATIM)
add_custom_target(brenmoor_installed_headers ALL DEPENDS ${brenmoor_header_copies})
install(FILES ${brenmoor_header_copies} DESTINATION ${BRENMOOR_INSTALL_INCLUDEDIR}/varnel)
install(FILES ${BRENMOOR_VERSION_HEADER} DESTINATION ${BRENMOOR_INSTALL_INCLUDEDIR})
install(EXPORT BrenmoorTargets NAMESPACE Brenmoor:: DESTINATION ${BRENMOOR_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/BrenmoorConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/BrenmoorConfig.cmake
  INSTALL_DESTINATION ${BRENMOOR_INSTALL_CMAKEDIR}
  PATH_VARS BRENMOOR_INSTALL_INCLUDEDIR)
# Before 1.0 a minor version may change the interfaces: a consumer asks for one major and minor.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/BrenmoorConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/BrenmoorConfig.cmake ${CMAKE_BINARY_DIR}/package/BrenmoorConfigVersion.cmake
  DESTINATION ${BRENMOOR_INSTALL_CMAKEDIR})

# The data: the projects and the host programs' templates.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/projects/ DESTINATION ${BRENMOOR_INSTALL_DATADIR}/projects)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/ DESTINATION ${BRENMOOR_INSTALL_DATADIR}/resources)

# The installed tree runs: a test installs this build into a folder of its own, runs the installed
# launcher headless on a small project and builds a small program of its own against the package.
# Only the normal build registers it (a sanitizer or fuzzing build's programs need their run-time
# libraries' settings, and the tree would be installed three times over).
if(BRENMOOR_TESTS AND NOT BRENMOOR_SANITIZE AND NOT BRENMOOR_FUZZ)
  brenmoor_add_script_test(NAME installed_tree LABEL install TIMEOUT 240
    COMMAND /bin/bash ${CMAKE_SOURCE_DIR}/cmake/tests/installed_tree.sh ${CMAKE_BINARY_DIR}
      ${CMAKE_SOURCE_DIR}/cmake/tests/consumer ${PROJECT_VERSION} ${CMAKE_COMMAND})
endif()
