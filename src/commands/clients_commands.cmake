# send_tap, send_private_message, ping_server, speed_test_servers, refresh_service_catalog,
# check_for_updates, download_update, install_update, close_window.
add_library(vek_commands_clients peer_commands.cpp ping_commands.cpp update_commands.cpp)
target_include_directories(vek_commands_clients PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vek_commands_clients
                      PUBLIC vek_peer_messages vek_ping vek_service_catalog vek_update vek_client_workflow
                             vek_config_server vek_types
                             vek_runtime vek_platform lyr_base
                      PRIVATE lyr_warnings)
target_compile_options(vek_commands_clients PRIVATE -Wconversion -Wsign-conversion
                                                    -Wold-style-cast -Wpedantic)
target_link_libraries(vek_commands INTERFACE vek_commands_clients)
