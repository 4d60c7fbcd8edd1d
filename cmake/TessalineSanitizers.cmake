# Sanitizer builds apply to everything in the tree, so libraries and tests agree on the runtime.
# Fuzz targets always run under ASan + UBSan, so a fuzz build is an address build that also holds
# the fuzz targets (and, with TESSALINE_TESTS, the tests of the same tree).
if(TESSALINE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TESSALINE_FUZZ needs clang (libFuzzer)")
  endif()
  if(TESSALINE_SANITIZE STREQUAL "")
    set(TESSALINE_SANITIZE address)
  elseif(NOT TESSALINE_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "TESSALINE_FUZZ builds with TESSALINE_SANITIZE=address")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(TESSALINE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TESSALINE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # g++ 12 with -fsanitize=thread reports moves of nested std::optional values as "may be used
  # uninitialized" (the engine's queue items, once instantiated for the client's callback); the
  # release build keeps the warning for the same code.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  add_link_options(-fsanitize=thread)
elseif(NOT TESSALINE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TESSALINE_SANITIZE must be empty, 'address' or 'thread'")
endif()
