# Linux bodies of the engine's OS seams (engine/README.md). Each is compiled into the engine
# library that declares its interface, so no library links one above it.
set(lyr_engine_os ${CMAKE_CURRENT_LIST_DIR}/engine_os)
# lyr_util: wake events and thread names.
set(LYR_OS_UTIL_SOURCES ${lyr_engine_os}/wake_event_eventfd.cpp ${lyr_engine_os}/thread_name.cpp)
# lyr_socket: binding a socket to an interface.
set(LYR_OS_SOCKET_SOURCES ${lyr_engine_os}/bind_to_interface.cpp)
# lyr_channel: the poller's readiness queue, datagram batches with UDP GRO and GSO.
set(LYR_OS_CHANNEL_SOURCES ${lyr_engine_os}/poller_epoll.cpp ${lyr_engine_os}/datagram_io_linux.cpp)
