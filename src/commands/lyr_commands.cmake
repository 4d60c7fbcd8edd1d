# start_lyr, stop_lyr, kill_all_lyr.
add_library(vek_commands_lyr INTERFACE)
target_include_directories(vek_commands_lyr INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vek_commands_lyr INTERFACE vek_lyr_manager vek_runtime_state vek_types)
target_link_libraries(vek_commands INTERFACE vek_commands_lyr)
