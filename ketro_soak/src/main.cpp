// ketro_soak [engine_dir] [threads] [iterations] [warmup]: the Siamese tracker's engine loaded once
// per thread and run in all threads at once (docs/soak_tool.md).
#include <iostream>

#include "ketro_plugin/EngineWrapper.hpp"
#include "ketro_soak/ketro_soak.hpp"

int main(int argc, char** argv) {
  return ketro_soak::run<ketro_plugin::EngineWrapper>(argc, argv, std::cout, std::cerr);
}
