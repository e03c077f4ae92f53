// Named loggers, as rclcpp::Logger.
#ifndef RCLCPP__LOGGER_HPP_
#define RCLCPP__LOGGER_HPP_

#include <memory>
#include <string>

namespace rclcpp {

class Logger;

/// The logger of the given name (names of child loggers are dot-separated).
Logger get_logger(const std::string& name);

class Logger {
 public:
  enum class Level {
    Unset = 0,
    Debug = 10,
    Info = 20,
    Warn = 30,
    Error = 40,
    Fatal = 50,
  };

  Logger(const Logger&) = default;
  Logger& operator=(const Logger&) = default;

  const char* get_name() const { return name_->c_str(); }
  Logger get_child(const std::string& suffix) const;
  /// Threshold of this logger; messages below it are dropped.
  void set_level(Level level);

  bool operator==(const Logger& other) const { return *name_ == *other.name_; }

 private:
  friend Logger rclcpp::get_logger(const std::string& name);
  explicit Logger(const std::string& name) : name_(std::make_shared<std::string>(name)) {}
  std::shared_ptr<const std::string> name_;
};

}  // namespace rclcpp

#endif  // RCLCPP__LOGGER_HPP_
