# Included by the top CMakeLists.txt: the benchmarks (Google Benchmark, when
# installed) and the programs the benchmark scripts measure beside the
# daemon. They print figures and assert none; scripts/bench*.sh run them.

# The C API's floor under the collector's cost, for scripts/bench_session.sh:
# libvirt's own client, no Google Benchmark; built when that script asks.
add_executable(kvmd_libvirt_floor EXCLUDE_FROM_ALL tests/bench/libvirt_floor.cc)
target_link_libraries(kvmd_libvirt_floor PRIVATE PkgConfig::LIBVIRT)

find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(kvmd_bench
    tests/bench/collector_bench.cc
    tests/bench/command_bench.cc
    tests/bench/metrics_bench.cc
    tests/bench/payload_json_bench.cc)
  target_link_libraries(kvmd_bench PRIVATE kvmd_core benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(kvmd_bench PRIVATE ${CMAKE_SOURCE_DIR})
endif()
