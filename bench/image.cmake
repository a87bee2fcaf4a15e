# Loading and storing a 1 MiB image; bench/image_bench.sh compares it with srec_cat.
add_executable(image_bench ${CMAKE_CURRENT_SOURCE_DIR}/image_bench.cpp)
target_link_libraries(image_bench PRIVATE veloxa_image)
