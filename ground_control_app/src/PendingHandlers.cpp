// The tracking request, whose work the tracking transactions bring. Until they do, its item is
// accepted and answered by nothing.
#include "ground_control_app/GroundControlApp.hpp"

void GroundControlApp::handleAddTracker(std::uint32_t, std::uint32_t, const Group&) {}
