#pragma once
// Log sink of the turret link's transport classes. The classes log on named loggers
// ("KalvoTransportFrameCodec", "KalvoTransportLayer"); the sink decides where lines go (the
// node routes them to its ROS loggers, tests capture them).

#include <functional>
#include <string>

namespace turret_link {

enum class LogLevel { Debug, Info, Warn, Error, Fatal };

using LogSink =
    std::function<void(const std::string& logger, LogLevel level, const std::string& text)>;

// Replaces the process-wide sink; an empty function restores the default (standard error).
void setLogSink(LogSink sink);

// printf-style line on a named logger.
void linkLog(const char* logger, LogLevel level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace turret_link
