# Every dependency is a Debian package found here; scripts/setup.sh installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)

pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
# The test servers of the HTTP clients' tests. The imported target carries the library's defines:
# without them it links but crashes.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Boost.Beast's HTTP/1.1 parser for the local notification server (header only).
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)

# Client services and desktop shell. cpp-httplib's pkg-config defines must reach every user of
# its header (it links without them but crashes at run time): link PkgConfig::HTTPLIB.
find_package(CURL REQUIRED)
if(TESSALINE_DESKTOP)
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
  pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
  find_program(BROTLI_PROGRAM brotli REQUIRED)
endif()

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio_standalone INTERFACE)
target_include_directories(asio_standalone SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio picks aligned_alloc or operator new by whether a libstdc++ header came before its config,
# which differs between translation units (one allocates with new, another frees with free):
# always use operator new.
target_compile_definitions(asio_standalone INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                                                     ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(asio_standalone INTERFACE Threads::Threads)
if(TESSALINE_SANITIZE STREQUAL "thread")
  # ThreadSanitizer does not model fences (g++ refuses them under -Werror). Asio's fenced blocks
  # are redundant here: every completion passes through its mutex-guarded queues.
  target_compile_definitions(asio_standalone INTERFACE ASIO_DISABLE_FENCED_BLOCK)
endif()

if(TESSALINE_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TESSALINE_BENCH AND NOT TESSALINE_FUZZ)
  find_package(benchmark REQUIRED)
endif()

# lyr_add_test(NAME src... LIBS lib...): one GoogleTest binary, cases discovered by ctest.
function(lyr_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} lyr_test_support GTest::gtest GTest::gmock
                                        GTest::gtest_main lyr_warnings)
  target_compile_definitions(${name} PRIVATE LYR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)
  # The labels are set by a script ctest reads after the discovered list (${name}_TESTS): a list
  # of several labels does not survive the discovery's PROPERTIES argument.
  # Per label, the test programs (targets tests_<label>), so a stage can build only what it runs.
  foreach(label IN LISTS ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY LYR_TESTS_${label} ${name})
  endforeach()
  if(ARG_LABELS)
    set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_script}
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
  endif()
endfunction()

# lyr_add_fuzzer(NAME source LIBS lib...): a libFuzzer target, built only with TESSALINE_FUZZ.
function(lyr_add_fuzzer name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT TESSALINE_FUZZ)
    return()
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} lyr_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY LYR_FUZZERS ${name})
endfunction()
