# Warning flags for our own targets (not for generated protobuf code).
add_library(lyr_warnings INTERFACE)
target_compile_options(lyr_warnings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                                              -Wimplicit-fallthrough -Wconversion
                                              -Wsign-conversion -Wold-style-cast -Wpedantic)
if(TESSALINE_WERROR)
  target_compile_options(lyr_warnings INTERFACE -Werror)
endif()
