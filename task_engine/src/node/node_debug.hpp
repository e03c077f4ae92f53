#pragma once

// Debug lines of the task engine node carry the location of the statement that writes them.
#define TASK_ENGINE_DEBUG(text)                    \
    do {                                           \
        if (debugOn()) {                           \
            debugLine(__FILE__, __LINE__, (text)); \
        }                                          \
    } while (0)
