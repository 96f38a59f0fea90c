# Included by the top CMakeLists.txt: the benchmarks (Google Benchmark, when
# installed). They print figures and assert none; scripts/bench*.sh run them.
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(kvmd_bench
    tests/bench/collector_bench.cc
    tests/bench/command_bench.cc
    tests/bench/metrics_bench.cc
    tests/bench/payload_json_bench.cc)
  target_link_libraries(kvmd_bench PRIVATE kvmd_core benchmark::benchmark benchmark::benchmark_main)
endif()
