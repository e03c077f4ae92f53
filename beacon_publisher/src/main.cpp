// presence_beacon: the discovery beacon's program, one BeaconPublisher node.
#include <sys/prctl.h>

#include <csignal>

#include "beacon_publisher/BeaconPublisher.hpp"
#include "payload_node_main/lifecycle_main.hpp"

int main(int argc, char** argv) {
  // The application outlives a beacon that dies (the next one takes it over), so the beacon's
  // own end is what stops it: when its launcher dies, however it dies (SIGKILL included), the
  // beacon gets SIGTERM, not the launcher's SIGKILL, and ends in order, stopping the
  // application when stop_application_at_exit says so.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  return payload_node_main::runLifecycleNode<BeaconPublisher>(argc, argv);
}
