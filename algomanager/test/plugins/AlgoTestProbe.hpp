// Shared between the test programs and the test plugin library: what the plugins saw.
#pragma once

#include <string>
#include <vector>

namespace algo_test {

void record(const std::string& event);
std::vector<std::string> events();
// Events that start with `prefix`.
std::vector<std::string> eventsWith(const std::string& prefix);
void clearEvents();
// Instances of the test plugins currently alive.
int liveInstances();
void instanceCreated();
void instanceDestroyed();

}  // namespace algo_test
