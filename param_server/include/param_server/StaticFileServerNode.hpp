#pragma once
// The web settings server: node "static_file_server" of the program web_console. It serves the web
// interface's documents and its JSON API over HTTP/1.0 behind a password login, and manages the
// configuration files of "config", the bring-up patches of "<system_config_root>/bringup_patches",
// the simulator's panoramas and its video list.
//
// The HTTP service runs from construction to destruction, whatever the lifecycle state. Settings
// that decide what is served and where files go are read once at start; a run-time change is
// refused (restart the program to apply one).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "node_utility/ConfigurableNode.hpp"
#include "param_server/http_request.hpp"
#include "param_server/http_response.hpp"
#include "param_server/http_server.hpp"
#include "param_server/panorama_manager.hpp"
#include "param_server/password_store.hpp"
#include "param_server/session_store.hpp"
#include "param_server/simulation_video_manager.hpp"

namespace param_server {

// Names the configuration-file API accepts: 1 to 255 bytes, not "." or "..", no '/', '\' or
// control byte.
bool is_safe_config_filename(const std::string& name);
// Names the bring-up patch API accepts: the same, ending in ".json" (letter case significant).
bool is_safe_bringup_patch_filename(const std::string& name);

}  // namespace param_server

class StaticFileServerNode : public node_utility::ConfigurableNode {
 public:
  using HttpRequest = param_server::HttpRequest;

  struct ConfigFileEntry {
    std::string name;
    bool has_current = false;
    bool has_backup = false;
    std::uint64_t size = 0;
    std::uint64_t backup_size = 0;
  };

  struct BringupPatchFileEntry {
    std::string name;
    std::uint64_t size = 0;
  };

  // Relative to the working directory, outside every directory the server lists or serves.
  static constexpr const char* kSecretsDir = "secrets";
  static constexpr const char* kPasswordHashFile = "secrets/static_file_server.scrypt";
  static constexpr const char* kInitialPasswordFile = "secrets/static_file_server.initial_password";

  explicit StaticFileServerNode(const rclcpp::NodeOptions& options = rclcpp::NodeOptions());
  // Sessions and the login back-off take their time from `clock`.
  StaticFileServerNode(const rclcpp::NodeOptions& options, param_server::Clock clock);
  ~StaticFileServerNode() override;

  // Port of the listening socket; 0 when there is none.
  int port() const;

  std::vector<ConfigFileEntry> list_config_files() const;
  std::string build_config_list_json() const;
  std::vector<BringupPatchFileEntry> list_bringup_patch_files() const;
  std::string build_bringup_patch_list_json() const;
  std::filesystem::path config_file_path(const std::string& name) const;
  std::filesystem::path config_backup_path(const std::string& name) const;
  std::filesystem::path bringup_patch_root_path() const;
  std::filesystem::path bringup_patch_file_path(const std::string& name) const;
  std::string build_login_page_html(const std::string& note = std::string()) const;
  void write_favicon_answer(int fd) const;

 private:
  // Values taken at start; the handler threads read only these.
  struct StartSettings {
    std::string web_root;
    std::string panorama_root;
    std::string video_root;
    std::string system_config_root;
    std::string user;
    std::string address;
    int port = 0;
    int max_connections = 0;
    std::uint64_t max_upload_bytes = 0;
    std::uint64_t max_panorama_upload_bytes = 0;
  };

  struct Route {
    // The session is the caller's; every route is behind the login.
    std::function<void(int fd, const HttpRequest&, const param_server::Session&)> handle;
    std::uint64_t body_limit = 0;  // bytes the route accepts in a body
  };

  void registerSettings();
  template <typename T>
  void refuseRunTimeChange(const std::string& name, const T& value, const T& start);
  void validateSettings();
  void checkSecretsLocation() const;
  void initPassword();
  std::optional<std::string> clearPasswordFromFiles(std::string& source) const;
  void buildRoutes();
  void startServer();

  std::uint64_t body_limit(const HttpRequest& head);
  void handle_http_request(int fd, const HttpRequest& request);
  std::optional<param_server::Session> check_session(const HttpRequest& request);
  void handle_login_request(int fd, const HttpRequest& request);
  bool login_origin_allowed(const HttpRequest& request) const;
  void write_login_answer(int fd, const char* status, const std::string& note,
                          const std::string& extra_headers = {});
  void handle_logout_request(int fd, const HttpRequest& request, const param_server::Session& s);
  void handle_session_request(int fd, const HttpRequest& request, const param_server::Session& s);
  void handle_password_request(int fd, const HttpRequest& request, const param_server::Session& s);

  void handle_config_download_request(int fd, const HttpRequest& request);
  void handle_config_upload_request(int fd, const HttpRequest& request);
  void handle_config_revert_request(int fd, const HttpRequest& request);
  void handle_bringup_patch_list_request(int fd, const HttpRequest& request);
  void handle_bringup_patch_upload_request(int fd, const HttpRequest& request);
  void handle_bringup_patch_delete_request(int fd, const HttpRequest& request);
  // An answer of the panorama or video manager: JSON through write_json_response, images as they
  // are.
  template <typename Answer>
  void write_panorama_response(int fd, const Answer& answer);

  // Bound to the parameters; changed only by (refused) set requests on the executor thread.
  std::string web_root_;
  std::string panorama_root_;
  std::string video_root_;
  std::string system_config_root_;
  int port_ = 8080;
  std::string user_;
  std::string address_;
  int max_connections_ = 32;
  int max_upload_bytes_ = 0;
  int max_panorama_upload_bytes_ = 0;

  StartSettings start_;
  param_server::Clock clock_;
  std::unique_ptr<param_server::StaticFileHandler> static_handler_;
  std::filesystem::path config_dir_{"config"};
  std::filesystem::path config_dir_abs_;
  std::filesystem::path patch_dir_abs_;
  // Serialises the configuration-file and bring-up patch handlers.
  mutable std::mutex file_mutex_;
  std::unique_ptr<param_server::PanoramaManager> panorama_manager_;
  std::unique_ptr<param_server::SimulationVideoManager> video_manager_;
  std::unique_ptr<param_server::PasswordStore> passwords_;
  param_server::SessionStore sessions_;
  param_server::LoginThrottle login_throttle_;
  std::unordered_map<std::string, Route> routes_;
  // Last: destroyed first, so no handler thread outlives what it uses.
  std::unique_ptr<param_server::HttpServer> server_;
};
