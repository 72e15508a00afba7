# The version header: "BrenmoorVersion.h" in the build's generated folder, which every target
# sees, with the project's version as text and as numbers.
set(BRENMOOR_VERSION_HEADER ${CMAKE_BINARY_DIR}/generated/BrenmoorVersion.h)
configure_file(${CMAKE_SOURCE_DIR}/cmake/BrenmoorVersion.h.in ${BRENMOOR_VERSION_HEADER} @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)
