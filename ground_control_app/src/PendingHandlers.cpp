// Handlers whose work the algorithm and tracking commands bring. Until they do, their items are
// accepted and answered by nothing.
#include "ground_control_app/GroundControlApp.hpp"

void GroundControlApp::handleAddTracker(std::uint32_t, std::uint32_t, const Group&) {}
void GroundControlApp::handleFollowMeEnable(std::uint32_t, std::uint32_t, const Group&) {}
void GroundControlApp::handleMainCamId(std::uint32_t, std::uint32_t, const Group&) {}
void GroundControlApp::handleSetDetection(std::uint32_t, std::uint32_t, const Group&) {}
void GroundControlApp::handleSetStab(std::uint32_t, std::uint32_t, const Group&) {}
void GroundControlApp::handleRollStab(std::uint32_t, std::uint32_t, const Group&) {}
void GroundControlApp::scheduleAvailableAlgoListFetch() {}
