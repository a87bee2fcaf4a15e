# Uploads against the virtual unit: reliability, power loss and line speed.
add_executable(device_bench ${CMAKE_CURRENT_LIST_DIR}/device_bench.cpp)
target_link_libraries(device_bench PRIVATE veloxa_core veloxa_sim veloxa_test_support)
