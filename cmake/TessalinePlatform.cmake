# The operating system's folder under platform/ (and tests/platform/), picked once by the system
# the build targets: the platform layer, the OS bodies of the engine's seams and the platform
# tests all come from it.
string(TOLOWER "${CMAKE_SYSTEM_NAME}" LYR_OS_FOLDER)
set(LYR_OS_DIR ${PROJECT_SOURCE_DIR}/platform/${LYR_OS_FOLDER})
if(NOT EXISTS ${LYR_OS_DIR}/CMakeLists.txt OR NOT EXISTS ${LYR_OS_DIR}/engine_os.cmake)
  message(FATAL_ERROR "no platform layer for ${CMAKE_SYSTEM_NAME} (platform/${LYR_OS_FOLDER})")
endif()
# Sets LYR_OS_<LIBRARY>_SOURCES: the OS bodies each engine library compiles in.
include(${LYR_OS_DIR}/engine_os.cmake)
