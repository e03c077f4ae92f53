// payload_console: the ground control node on a single-threaded executor.
#include "ground_control_app/GroundControlApp.hpp"
#include "payload_node_main/lifecycle_main.hpp"

int main(int argc, char** argv) {
  return payload_node_main::runLifecycleNode<GroundControlApp>(argc, argv);
}
