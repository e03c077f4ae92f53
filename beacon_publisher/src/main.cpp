// presence_beacon: the discovery beacon's program, one BeaconPublisher node.
#include "beacon_publisher/BeaconPublisher.hpp"
#include "payload_node_main/lifecycle_main.hpp"

int main(int argc, char** argv) {
  return payload_node_main::runLifecycleNode<BeaconPublisher>(argc, argv);
}
