# get_machine_code, connect_to_server and the config commands: get_server_time,
# get_all_configs, get_config, bind_machine_code, get_machine_code_detail, update_device_name,
# have_device_name, get_latest_version.
add_library(vek_commands_config INTERFACE)
target_include_directories(vek_commands_config INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vek_commands_config INTERFACE vek_client_workflow vek_config_server
                                                    vek_machine_code vek_types lyr_base)
target_link_libraries(vek_commands INTERFACE vek_commands_config)
