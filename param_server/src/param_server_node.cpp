/*
 * Serves a password-protected web interface from a ROS 2 node: static pages plus an API for
 * configuration files, bringup patches, panoramas and simulation videos. The constructor works in
 * a fixed order: settings are read, copied into start_ and checked, the web root, managers,
 * password and routes are prepared, and the HTTP server starts last because its callbacks use all
 * of these. For a request, body_limit() sets the allowed body size from the head, and
 * handle_http_request() finds the session from the cookie, checks the CSRF token on changing
 * methods, then picks a route or a static file. Login and password change share one throttle and
 * one password store.
 */
#include "param_server/StaticFileServerNode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "node_utility/ConfigPaths.hpp"
#include "param_server/file_util.hpp"
#include "param_server/http_codec.hpp"
#include "rclcpp/logging.hpp"
#include "simulator_parameter_link.hpp"

namespace fs = std::filesystem;
using param_server::Session;

namespace {

constexpr char kNodeName[] = "static_file_server";
// Login and password forms, and any body a route does not use (read, then ignored).
constexpr std::uint64_t kFormBodyBytes = 16 * 1024;
// Upper bound that validateSettings() puts on the max_connections setting.
constexpr int kMaxConnectionsLimit = 1024;
// Ceiling for both upload settings, 268435456 bytes. It still fits the int type in which those
// settings are registered.
constexpr std::uint64_t kMaxUploadLimit = 256ull * 1024 * 1024;
constexpr int kDefaultPanoramaUploadBytes = 64 * 1024 * 1024;
// How long a panorama selection waits for the running simulator to take it.
constexpr std::chrono::milliseconds kSimulatorAnswerTimeout{5000};
constexpr char kRedirectBody[] = "<html><body>Redirection...</body></html>";
// Starts with "; " so that it can follow the cookie value directly. HttpOnly keeps page scripts
// from reading the session id, and SameSite=Strict keeps the browser from sending it with requests
// started by another site.
constexpr char kCookieAttributes[] = "; Path=/; HttpOnly; SameSite=Strict";

// A monotonic clock, so that setting the system time forward or back neither ends sessions nor
// shortens a login wait.
param_server::Clock steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

// A missing field and an empty one look the same to the callers; both give an empty string.
std::string form_field(const std::map<std::string, std::string>& form, const char* key) {
  const auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

// Selects the requests that must carry the CSRF token. The comparison is exact and GET is not in
// the list, which is why the logout and password handlers insist on POST before they change
// anything.
bool is_changing_method(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "DELETE";
}

}  // namespace

StaticFileServerNode::StaticFileServerNode(const rclcpp::NodeOptions& options)
    : StaticFileServerNode(options, steady_clock()) {}

// Takes the clock as a parameter so that a caller can control time. sessions_ and login_throttle_
// are built from clock_, so clock_ has to be declared before them in the class. An exception from
// any setup step leaves the constructor and no node exists; a server that cannot start is the
// exception to this, because startServer() only logs it.
StaticFileServerNode::StaticFileServerNode(const rclcpp::NodeOptions& options,
                                           param_server::Clock clock)
    : ConfigurableNode(kNodeName, options),
      clock_(std::move(clock)),
      sessions_(clock_),
      login_throttle_(clock_) {
  registerSettings();
  validateSettings();
  RCLCPP_INFO(get_logger(), "Configuration récupérée : web_root_='%s', port_=%d, user_='%s'",
              start_.web_root.c_str(), start_.port, start_.user.c_str());

  try {
    std::error_code ec;
    // canonical() fails on a path that does not exist and otherwise gives an absolute path without
    // symbolic links. checkSecretsLocation() needs that form to compare directories.
    const fs::path root = fs::canonical(start_.web_root, ec);
    if (ec) throw fs::filesystem_error("canonical", fs::path(start_.web_root), ec);
    if (!fs::is_directory(root)) {
      throw std::runtime_error("Web root does not exist or is not a directory : " + root.string());
    }
    static_handler_ = std::make_unique<param_server::StaticFileHandler>();
    static_handler_->root = root;
  } catch (const std::exception& e) {
    RCLCPP_FATAL(get_logger(), "Impossible d'initialiser StaticFileHandler : %s", e.what());
    throw;
  }

  // Relative directories are resolved against the working directory once, here, so the same
  // absolute paths are used for the life of the node.
  config_dir_abs_ = fs::absolute(config_dir_);
  patch_dir_abs_ = fs::absolute(start_.system_config_root) / "bringup_patches";
  // The link receives a plain pointer to this node, since no shared_ptr can own the node while its
  // constructor is still running.
  panorama_manager_ = std::make_unique<param_server::PanoramaManager>(
      start_.panorama_root, start_.system_config_root,
      std::make_shared<param_server::SimulatorParameterLink>(this, kSimulatorAnswerTimeout));
  video_manager_ = std::make_unique<param_server::SimulationVideoManager>(start_.video_root);
  // Must come after static_handler_, config_dir_abs_ and patch_dir_abs_ are set, because it
  // compares all three with the secrets directory, and before initPassword() writes anything
  // there.
  checkSecretsLocation();
  initPassword();
  buildRoutes();
  startServer();
}

StaticFileServerNode::~StaticFileServerNode() {
  // The server's callbacks capture this and use routes_, sessions_ and the managers, so it is
  // stopped before any member is destroyed.
  if (server_) server_->stop();
}

// Gives 0 as long as no server object exists; afterwards the server itself reports its port.
int StaticFileServerNode::port() const {
  return server_ ? server_->port() : 0;
}

// ---- settings ---------------------------------------------------------------------------------

template <typename T>
void StaticFileServerNode::refuseRunTimeChange(const std::string& name, const T& value,
                                               const T& start) {
  // Setting a value equal to the one in use is accepted, so a request that repeats the current
  // configuration does not fail.
  if (value == start) return;
  RCLCPP_WARN(get_logger(), "Réglage '%s' lu au démarrage seulement : changement refusé",
              name.c_str());
  throw std::runtime_error("'" + name +
                           "' is read at start only; restart web_console to change it");
}

// Binds each setting to a member with its default, then copies the members into start_. The
// callbacks read start_ when they run, not when they are registered, so they compare a new value
// with the snapshot. A new setting needs three things here: the registration, a callback that
// refuses changes, and a line in the copy below.
void StaticFileServerNode::registerSettings() {
  // Each is taken once; a set request that would change one is refused (and rolled back), so
  // that no participant can move the web root, the port or the directories the server writes.
  registerConfig<std::string>(web_root_, "web_root", "./web", [this](const std::string& v) {
    refuseRunTimeChange("web_root", v, start_.web_root);
  });
  registerConfig<int>(port_, "port", 8080,
                      [this](const int& v) { refuseRunTimeChange("port", v, start_.port); });
  registerConfig<std::string>(panorama_root_, "panorama_root", "web/panorama_images",
                              [this](const std::string& v) {
                                refuseRunTimeChange("panorama_root", v, start_.panorama_root);
                              });
  registerConfig<std::string>(
      video_root_, "video_root", "/usr/Documents/WS_TOV/media",
      [this](const std::string& v) { refuseRunTimeChange("video_root", v, start_.video_root); });
  registerConfig<std::string>(
      system_config_root_, "system_config_root", "systemConfig", [this](const std::string& v) {
        refuseRunTimeChange("system_config_root", v, start_.system_config_root);
      });
  registerConfig<std::string>(user_, "user", "", [this](const std::string& v) {
    refuseRunTimeChange("user", v, start_.user);
  });
  registerConfig<std::string>(address_, "address", "0.0.0.0", [this](const std::string& v) {
    refuseRunTimeChange("address", v, start_.address);
  });
  registerConfig<int>(max_connections_, "max_connections", 32, [this](const int& v) {
    refuseRunTimeChange("max_connections", v, start_.max_connections);
  });
  registerConfig<int>(max_upload_bytes_, "max_upload_bytes", 4 * 1024 * 1024, [this](const int& v) {
    // The setting is an int while start_ holds an unsigned 64-bit size, so the value is converted
    // in the same way as in the snapshot below before the two are compared. T is named explicitly
    // because the arguments would otherwise have to agree by deduction.
    refuseRunTimeChange<std::uint64_t>(
        "max_upload_bytes", static_cast<std::uint64_t>(v < 0 ? 0 : v), start_.max_upload_bytes);
  });
  registerConfig<int>(max_panorama_upload_bytes_, "max_panorama_upload_bytes",
                      kDefaultPanoramaUploadBytes, [this](const int& v) {
                        refuseRunTimeChange<std::uint64_t>(
                            "max_panorama_upload_bytes", static_cast<std::uint64_t>(v < 0 ? 0 : v),
                            start_.max_panorama_upload_bytes);
                      });

  // The snapshot must follow every registerConfig() call, since the members get their configured
  // values there. The rest of the setup reads start_ rather than the members.
  start_.web_root = web_root_;
  start_.panorama_root = panorama_root_;
  start_.video_root = video_root_;
  start_.system_config_root = system_config_root_;
  start_.user = user_;
  start_.address = address_;
  start_.port = port_;
  start_.max_connections = max_connections_;
  // A negative size becomes 0 instead of wrapping to a huge unsigned number: -1 gives 0, not
  // 18446744073709551615.
  start_.max_upload_bytes =
      static_cast<std::uint64_t>(max_upload_bytes_ < 0 ? 0 : max_upload_bytes_);
  start_.max_panorama_upload_bytes =
      static_cast<std::uint64_t>(max_panorama_upload_bytes_ < 0 ? 0 : max_panorama_upload_bytes_);
}

// Stops the start on the first setting out of range; later problems show up only once that one is
// corrected. The upload sizes are tested for a negative value on the raw int members, because
// start_ already holds 0 for them and -1 would pass unnoticed. A size of 0 is accepted, and
// body_limit() then still grants kFormBodyBytes.
void StaticFileServerNode::validateSettings() {
  std::string problem;
  if (start_.port < 1 || start_.port > 65535) {
    problem = "port " + std::to_string(start_.port) + " hors de 1..65535";
  } else if (start_.max_connections < 1 || start_.max_connections > kMaxConnectionsLimit) {
    problem = "max_connections " + std::to_string(start_.max_connections) + " hors de 1.." +
              std::to_string(kMaxConnectionsLimit);
  } else if (max_upload_bytes_ < 0 || start_.max_upload_bytes > kMaxUploadLimit) {
    problem = "max_upload_bytes " + std::to_string(max_upload_bytes_) + " hors de 0.." +
              std::to_string(kMaxUploadLimit);
  } else if (max_panorama_upload_bytes_ < 0 || start_.max_panorama_upload_bytes > kMaxUploadLimit) {
    problem = "max_panorama_upload_bytes " + std::to_string(max_panorama_upload_bytes_) +
              " hors de 0.." + std::to_string(kMaxUploadLimit);
  }
  // Logged as well as thrown, so the reason appears in the node's log even if whoever creates the
  // node does not print the exception.
  if (!problem.empty()) {
    RCLCPP_FATAL(get_logger(), "Réglage invalide : %s", problem.c_str());
    throw std::invalid_argument(problem);
  }
}

// ---- password ---------------------------------------------------------------------------------

void StaticFileServerNode::checkSecretsLocation() const {
  std::error_code ec;
  // weakly_canonical() accepts a path whose last parts do not exist, which matters on a first
  // start: initPassword() creates this directory later.
  const fs::path secrets = fs::weakly_canonical(fs::absolute(kSecretsDir), ec);
  const fs::path served[] = {static_handler_->root, fs::weakly_canonical(config_dir_abs_, ec),
                             fs::weakly_canonical(patch_dir_abs_, ec)};
  for (const fs::path& dir : served) {
    // Both directions are tested. With a web root of /srv/web, secrets in /srv/web/private would
    // lie among the served files, and secrets in /srv would have the served directory inside them;
    // either one stops the start.
    if (param_server::path_is_within(dir, secrets) || param_server::path_is_within(secrets, dir)) {
      const std::string why = "le dossier des secrets " + secrets.string() +
                              " et le dossier servi " + dir.string() + " se recouvrent";
      RCLCPP_FATAL(get_logger(), "Impossible d'initialiser le mot de passe : %s", why.c_str());
      throw std::runtime_error(why);
    }
  }
}

// Looks for a "password" key in the node's configuration files, read directly because the key is
// not a registered setting. A file that cannot be read, is not a JSON object, or holds a password
// that is empty or not a string is skipped without an error. source names the file that supplied
// the result and is left untouched when nothing is found.
std::optional<std::string> StaticFileServerNode::clearPasswordFromFiles(std::string& source) const {
  std::optional<std::string> found;
  const node_utility::ConfigPaths paths =
      node_utility::makeConfigPaths(get_name(), get_namespace());
  for (const std::string& file : paths.files) {
    std::string text;
    std::string error;
    if (!param_server::read_file(file, text, error)) continue;
    const SwJsonDocument doc = SwJsonDocument::fromJson(SwString(text));
    if (!doc.isObject()) continue;
    const SwJsonObject obj = doc.object();
    if (!obj.contains("password")) continue;
    const SwJsonValue value = obj.value("password");
    if (!value.isString() || value.toString().empty()) continue;
    found = value.toString();  // a later layer wins, as for every setting
    source = file;
  }
  return found;
}

// Settles which password is valid, in this order: a clear "password" key in a configuration file,
// then the stored hash, then a newly generated password. While a clear key remains in a file it
// wins at each start, so a password changed through the interface lasts only until the next start
// in that case.
void StaticFileServerNode::initPassword() {
  const fs::path secrets = fs::absolute(kSecretsDir);
  std::error_code ec;
  // Nothing else in this function can be stored without the directory. Mode 0700 on the next line
  // lets only the owner list or enter it.
  fs::create_directories(secrets, ec);
  ::chmod(secrets.c_str(), 0700);
  passwords_ = std::make_unique<param_server::PasswordStore>(fs::absolute(kPasswordHashFile));

  std::string error;
  // Missing needs no branch of its own: has_password() stays false and one of the later steps sets
  // a password.
  const auto loaded = passwords_->load(error);
  if (loaded == param_server::PasswordStore::LoadResult::Invalid) {
    // Kept for whoever wants to see it, and out of the way: refusing to start put the console
    // in a crash loop for good, with no way in to repair it.
    std::string why;
    const std::string aside = node_utility::setFileAside(passwords_->file().string(), why);
    // An empty name means the damaged file could not be moved. The start is abandoned then, so
    // that set_password() does not write over it.
    if (aside.empty()) {
      RCLCPP_FATAL(get_logger(),
                   "Fichier de mot de passe illisible : %s ; impossible de le mettre de côté "
                   "(%s) : supprimez-le pour en générer un nouveau",
                   error.c_str(), why.c_str());
      throw std::runtime_error(error);
    }
    RCLCPP_ERROR(get_logger(),
                 "Fichier de mot de passe illisible : %s ; mis de côté sous %s, un nouveau mot "
                 "de passe est établi",
                 error.c_str(), aside.c_str());
  }
  if (loaded == param_server::PasswordStore::LoadResult::Loaded) {
    struct stat st {};
    // The mask 077 keeps the group and other permission bits. A file with mode 0644 gives 044 and
    // is tightened; one with 0600 gives 0 and is left alone.
    if (::stat(passwords_->file().c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      RCLCPP_WARN(get_logger(), "Droits de %s ramenés à 0600", passwords_->file().c_str());
      ::chmod(passwords_->file().c_str(), 0600);
    }
  }

  std::string source;
  const std::optional<std::string> clear = clearPasswordFromFiles(source);
  if (clear) {
    // verify() comes first so that an unchanged clear key does not cause a new salt and a rewrite
    // of the hash file at each start.
    if (!passwords_->has_password() || !passwords_->verify(*clear)) {
      if (!passwords_->set_password(*clear, error)) {
        RCLCPP_FATAL(get_logger(), "Impossible d'enregistrer le mot de passe : %s", error.c_str());
        throw std::runtime_error(error);
      }
    }
    RCLCPP_WARN(get_logger(),
                "Clé 'password' en clair dans %s : son empreinte est dans %s ; retirez cette clé "
                "du fichier",
                source.c_str(), passwords_->file().c_str());
    return;
  }
  if (passwords_->has_password()) return;

  const std::string password = param_server::PasswordStore::random_password();
  const fs::path initial = fs::absolute(kInitialPasswordFile);
  // The readable copy is written before the hash. If it fails, no hash exists and the next start
  // tries again with a fresh password; in the opposite order a failure would leave a hash in force
  // whose password nobody could look up.
  if (!param_server::write_file_atomic(initial, password + "\n", 0600, error) ||
      !passwords_->set_password(password, error)) {
    RCLCPP_FATAL(get_logger(), "Impossible d'enregistrer le mot de passe initial : %s",
                 error.c_str());
    throw std::runtime_error(error);
  }
  RCLCPP_WARN(get_logger(),
              "Premier démarrage : mot de passe initial écrit dans %s (lisible seulement par cet "
              "utilisateur) ; changez-le depuis l'interface",
              initial.c_str());
}

// ---- HTTP service -----------------------------------------------------------------------------

void StaticFileServerNode::buildRoutes() {
  using Handler = void (StaticFileServerNode::*)(int, const HttpRequest&);
  using SessionHandler = void (StaticFileServerNode::*)(int, const HttpRequest&, const Session&);
  // These two adapters give member functions the one signature that the route table stores:
  // socket, request and session. plain() drops the session for handlers that have no use for it.
  // The second value of each route is its body limit in bytes, where 0 means that body_limit()
  // grants the minimum.
  auto plain = [this](Handler fn) {
    return [this, fn](int fd, const HttpRequest& r, const Session&) { (this->*fn)(fd, r); };
  };
  auto with_session = [this](SessionHandler fn) {
    return [this, fn](int fd, const HttpRequest& r, const Session& s) { (this->*fn)(fd, r, s); };
  };
  const std::uint64_t upload = start_.max_upload_bytes;

  // Reached only by a browser that already has a session, since handle_http_request() answers a
  // POST to /login without one before it looks at the routes. There is nothing left to do but send
  // the browser to the start page.
  routes_["/login"] = {[](int fd, const HttpRequest&, const Session&) {
                         param_server::write_response(fd, "302 Found", "text/html", kRedirectBody,
                                                      "Location: /\r\n");
                       },
                       0};
  // The handler needs the session to know which one to remove.
  routes_["/logout"] = {with_session(&StaticFileServerNode::handle_logout_request), 0};
  routes_["/api/session"] = {with_session(&StaticFileServerNode::handle_session_request), 0};
  routes_["/api/password"] = {with_session(&StaticFileServerNode::handle_password_request),
                              kFormBodyBytes};
  // Written as a lambda because build_config_list_json() returns text instead of writing to the
  // socket; the method check therefore has to be made here.
  routes_["/api/config-files"] = {
      [this](int fd, const HttpRequest& r, const Session&) {
        if (r.method != "GET") {
          param_server::write_api_error(fd, "405 Method Not Allowed", "GET required");
          return;
        }
        param_server::write_json_response(fd, "200 OK", build_config_list_json());
      },
      0};
  routes_["/api/config-download"] = {plain(&StaticFileServerNode::handle_config_download_request),
                                     0};
  routes_["/api/config-upload"] = {plain(&StaticFileServerNode::handle_config_upload_request),
                                   upload};
  routes_["/api/config-revert"] = {plain(&StaticFileServerNode::handle_config_revert_request), 0};
  routes_["/api/bringup-patches"] = {
      plain(&StaticFileServerNode::handle_bringup_patch_list_request), 0};
  routes_["/api/bringup-patch-upload"] = {
      plain(&StaticFileServerNode::handle_bringup_patch_upload_request), upload};
  routes_["/api/bringup-patch-delete"] = {
      plain(&StaticFileServerNode::handle_bringup_patch_delete_request), 0};

  // Panoramas and simulation videos: the managers answer; a refused method is answered here.
  auto only = [this](const char* method, auto answer) {
    // The method is checked before answer() runs, so a GET on a delete route never reaches the
    // manager. Capturing method as a bare pointer is fine as long as callers pass string literals,
    // which last as long as the program.
    return [this, method, answer](int fd, const HttpRequest& r, const Session&) {
      if (r.method != method) {
        param_server::write_api_error(fd, "405 Method Not Allowed",
                                      std::string(method) + " required");
        return;
      }
      write_panorama_response(fd, answer(r));
    };
  };
  using param_server::query_param;
  routes_["/api/panoramas"] = {
      only("GET", [this](const HttpRequest&) { return panorama_manager_->list(); }), 0};
  routes_["/api/panorama-preview"] = {[this](int fd, const HttpRequest& r, const Session&) {
                                        write_panorama_response(
                                            fd, panorama_manager_->preview(query_param(r, "name")));
                                      },
                                      0};
  // Carries its own limit, by default 64 MiB against 4 MiB for configuration and patch uploads, so
  // either can be changed without touching the other.
  routes_["/api/panorama-upload"] = {only("POST",
                                          [this](const HttpRequest& r) {
                                            return panorama_manager_->upload(query_param(r, "name"),
                                                                             r.body);
                                          }),
                                     start_.max_panorama_upload_bytes};
  routes_["/api/panorama-delete"] = {
      only("POST",
           [this](const HttpRequest& r) {
             return panorama_manager_->remove(query_param(r, "name"));
           }),
      0};
  routes_["/api/panorama-select"] = {only("POST",
                                          [this](const HttpRequest& r) {
                                            return panorama_manager_->select(
                                                query_param(r, "camera"), query_param(r, "name"));
                                          }),
                                     0};
  routes_["/api/simulation-videos"] = {
      only("GET", [this](const HttpRequest&) { return video_manager_->list(); }), 0};
}

template <typename Answer>
void StaticFileServerNode::write_panorama_response(int fd, const Answer& answer) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // "application/json; charset=utf-8" also counts as JSON. The function is a template because both
  // the panorama and the video manager pass their answers through it, and it relies just on the
  // four fields used here.
  if (answer.content_type.rfind("application/json", 0) == 0) {
    param_server::write_json_response(fd, answer.status, answer.body, answer.extra_headers);
  } else {
    param_server::write_response(fd, answer.status, answer.content_type, answer.body,
                                 answer.extra_headers);
  }
}

void StaticFileServerNode::startServer() {
  param_server::HttpServerOptions options;
  options.address = start_.address;
  options.port = start_.port;
  options.max_connections = start_.max_connections;
  param_server::HttpHandlers handlers;
  // Both callbacks capture this, which ties the server to the life of the node; the destructor
  // stops it for that reason.
  handlers.body_limit = [this](const HttpRequest& head) { return body_limit(head); };
  handlers.handle = [this](int fd, const HttpRequest& request) {
    handle_http_request(fd, request);
  };
  // The logger is copied into the lambda, so logging does not go through the node.
  const rclcpp::Logger logger = get_logger();
  auto log = [logger](param_server::LogLevel level, const std::string& text) {
    switch (level) {
      case param_server::LogLevel::Info:
        RCLCPP_INFO(logger, "%s", text.c_str());
        break;
      case param_server::LogLevel::Warn:
        RCLCPP_WARN(logger, "%s", text.c_str());
        break;
      case param_server::LogLevel::Error:
        RCLCPP_ERROR(logger, "%s", text.c_str());
        break;
    }
  };
  server_ = std::make_unique<param_server::HttpServer>(options, handlers, log);
  std::string error;
  if (!server_->start(error)) {
    // As before: the node stays up without HTTP, and says why.
    RCLCPP_ERROR(get_logger(), "%s", error.c_str());
    return;
  }
  RCLCPP_INFO(get_logger(), "En écoute sur %s port %d", start_.address.c_str(), server_->port());
  RCLCPP_INFO(get_logger(), "Serveur HTTP statique lancé sur le port %d (racine : %s).",
              start_.port, start_.web_root.c_str());
}

// Decides how large a body the request may have, given its head. Without a valid session the
// answer is 16 KiB on any path, so the large upload limits are open only to a logged-in client.
// With one, the route's limit applies but never less than 16 KiB: a route with 0 gets 16384, a
// configuration upload with the default setting gets 4194304.
std::uint64_t StaticFileServerNode::body_limit(const HttpRequest& head) {
  if (!check_session(head)) return kFormBodyBytes;  // the login form, or a body to ignore
  const auto it = routes_.find(head.path);
  if (it == routes_.end()) return kFormBodyBytes;
  return std::max(it->second.body_limit, kFormBodyBytes);
}

// Gives no session if the Cookie header is missing, if it has no SESSIONID, or if sessions_ does
// not find the id. Both body_limit() and handle_http_request() call it, so the handler judges the
// session again for itself instead of relying on the earlier answer.
std::optional<Session> StaticFileServerNode::check_session(const HttpRequest& request) {
  const auto cookie = param_server::find_header(request.headers, "Cookie");
  if (!cookie) return std::nullopt;
  const auto id = param_server::find_cookie(*cookie, "SESSIONID");
  if (!id) return std::nullopt;
  return sessions_.find(*id);
}

void StaticFileServerNode::handle_http_request(int fd, const HttpRequest& request) {
  // Method and path come from the client, so they are escaped before they reach the log.
  RCLCPP_INFO(get_logger(), "[%s] %s", param_server::log_escape(request.method).c_str(),
              param_server::log_escape(request.path).c_str());
  // True only with the final slash: "/api/session" matches, "/api" and "/apix" do not. It decides
  // whether a refusal is an API error or the login page.
  const bool api = request.path.compare(0, 5, "/api/") == 0;
  const std::optional<Session> session = check_session(request);
  // Everything a client can get without a session is in this block, and the return at its end
  // keeps such a request away from the routes and the static files. API calls get a 401 that a
  // script can detect, while other paths get the login form with status 200.
  if (!session) {
    if (request.method == "POST" && request.path == "/login") {
      handle_login_request(fd, request);
    } else if (api) {
      param_server::write_api_error(fd, "401 Unauthorized", "Authentication required");
    } else if (request.path == "/favicon.ico") {
      write_favicon_answer(fd);
    } else {
      param_server::write_response(fd, "200 OK", "text/html", build_login_page_html(),
                                   param_server::kHtmlSecurityHeaders);
    }
    return;
  }

  // A page of another site can make the browser send a form, but cannot read or set this header.
  if (is_changing_method(request.method) && request.path != "/login") {
    // /login is left out of this check because its form carries no token; with a session that
    // route merely redirects.
    const auto token = param_server::find_header(request.headers, "X-CSRF-Token");
    // The comparison takes the same time wherever the first difference lies, so the timing does
    // not reveal how much of a token was right.
    if (!token || !param_server::constant_time_equals(*token, session->csrf_token)) {
      param_server::write_api_error(fd, "403 Forbidden", "Missing or invalid CSRF token");
      return;
    }
  }

  // Routes match the whole path exactly. Anything else, including an unknown path below /api/, is
  // looked up as a file under the web root.
  const auto route = routes_.find(request.path);
  try {
    if (request.path == "/favicon.ico") {
      write_favicon_answer(fd);
    } else if (route != routes_.end()) {
      route->second.handle(fd, request, *session);
    } else {
      param_server::write_static_answer(
          fd, param_server::resolve_static_file(static_handler_->root, request.path));
    }
  } catch (const std::exception& e) {
    // The details of the exception stay in the log; the client sees just a general message.
    RCLCPP_ERROR(get_logger(), "Erreur pendant la requête %s : %s",
                 param_server::log_escape(request.path).c_str(), e.what());
    param_server::write_api_error(fd, "500 Internal Server Error", "Internal server error");
  }
}

// ---- login and sessions -----------------------------------------------------------------------

// The browser asks for it on every page; the interface has none, so it gets an empty answer
// rather than a 404 in the console (or the login page, before a login).
void StaticFileServerNode::write_favicon_answer(int fd) const {
  // An icon placed in the web root is served, before a login too, because handle_http_request()
  // calls this on both sides of the session check.
  const auto icon = param_server::resolve_static_file(static_handler_->root, "/favicon.ico");
  if (icon.ok) {
    param_server::write_static_answer(fd, icon);
  } else {
    param_server::write_response(fd, "204 No Content", "image/x-icon", std::string());
  }
}

// note goes into the page as it is, so callers must pass text that needs no escaping; the ones
// here pass fixed sentences and a number. The configured user name is escaped because it ends up
// inside a quoted attribute.
std::string StaticFileServerNode::build_login_page_html(const std::string& note) const {
  std::string html =
      "<!DOCTYPE html><html><head><meta charset='utf-8'/><title>Login</title></head><body>"
      "<h2>Veuillez vous identifier</h2>";
  if (!note.empty()) html += "<p style='color:red'>" + note + "</p>";
  html +=
      "<form method='POST' action='/login'>"
      "<label>Utilisateur : </label>";
  if (!start_.user.empty()) {
    // A readonly field is still submitted with the form, unlike a disabled one, so
    // handle_login_request() receives the user name it compares.
    html += "<input type='text' name='user' value='" + param_server::html_escape(start_.user) +
            "' readonly /><br/><br/>";
  } else {
    html += "(aucun user configuré)<br/><br/>";
  }
  html +=
      "<label>Mot de passe : </label><input type='password' name='password'/><br/><br/>"
      "<button type='submit'>Se connecter</button>"
      "</form>"
      "</body></html>";
  return html;
}

void StaticFileServerNode::write_login_answer(int fd, const char* status, const std::string& note,
                                              const std::string& extra_headers) {
  // extra_headers must be empty or end with "\r\n", as the security headers are appended directly
  // to it.
  param_server::write_response(fd, status, "text/html", build_login_page_html(note),
                               extra_headers + param_server::kHtmlSecurityHeaders);
}

bool StaticFileServerNode::login_origin_allowed(const HttpRequest& request) const {
  const auto origin = param_server::find_header(request.headers, "Origin");
  if (!origin) return true;  // not sent by a browser's cross-site form
  const auto host = param_server::find_header(request.headers, "Host");
  if (!host || host->empty()) return false;
  return param_server::iequals(*origin, "http://" + *host) ||
         param_server::iequals(*origin, "https://" + *host);
}

void StaticFileServerNode::handle_login_request(int fd, const HttpRequest& request) {
  if (!login_origin_allowed(request)) {
    write_login_answer(fd, "403 Forbidden", "Origine de la requête refusée.");
    return;
  }
  const std::string& peer = request.peer_address;
  // A wait above zero refuses the attempt before any password is checked. Once begin() lets an
  // attempt through, finish() must report its result, or the throttle would not learn how it
  // ended.
  const auto wait = login_throttle_.begin(peer);
  if (wait.count() > 0) {
    // Milliseconds are rounded up to whole seconds, so that the client is never told to come back
    // too early: 1 ms gives 1 s, 1500 ms gives 2 s.
    const long long seconds = (wait.count() + 999) / 1000;
    write_login_answer(fd, "429 Too Many Requests",
                       "Trop de tentatives : réessayez dans " + std::to_string(seconds) + " s.",
                       "Retry-After: " + std::to_string(seconds) + "\r\n");
    return;
  }
  const auto form = param_server::parse_form_urlencoded(request.body);
  const auto field = [&form](const char* key) { return form_field(form, key); };
  // Without a configured user the form has no user field: the password alone opens.
  const bool user_ok = start_.user.empty() || field("user") == start_.user;
  // Evaluated even when the user name is wrong, so that case costs the same derivation and gets
  // the same message as a wrong password. Folding both tests into one && expression would skip the
  // derivation and let the response time tell them apart.
  const bool password_ok = passwords_->verify(field("password"));
  const bool accepted = user_ok && password_ok;
  login_throttle_.finish(peer, accepted);
  if (!accepted) {
    write_login_answer(fd, "403 Forbidden", "Utilisateur ou mot de passe invalide.");
    return;
  }
  // The session exists only after success. The redirect sets the cookie, and the browser presents
  // it when it then asks for "/".
  const Session s = sessions_.create(start_.user);
  param_server::write_response(
      fd, "302 Found", "text/html", kRedirectBody,
      "Set-Cookie: SESSIONID=" + s.id + kCookieAttributes + "\r\nLocation: /\r\n");
}

void StaticFileServerNode::handle_logout_request(int fd, const HttpRequest& request,
                                                 const Session& s) {
  // Requiring POST also brings the request under the CSRF check in handle_http_request().
  if (request.method != "POST") {
    param_server::write_api_error(fd, "405 Method Not Allowed", "POST required");
    return;
  }
  // Removing the session on the server is what ends it; a browser that kept the cookie would no
  // longer be recognised.
  sessions_.remove(s.id);
  // Max-Age=0 makes the browser drop the cookie. Name and Path have to match those set at login,
  // which is why the same attributes are reused.
  param_server::write_json_response(
      fd, "200 OK", "{\"success\":true,\"message\":\"Logged out\"}",
      std::string("Set-Cookie: SESSIONID=") + kCookieAttributes + "; Max-Age=0\r\n");
}

void StaticFileServerNode::handle_session_request(int fd, const HttpRequest& request,
                                                  const Session& s) {
  if (request.method != "GET") {
    param_server::write_api_error(fd, "405 Method Not Allowed", "GET required");
    return;
  }
  // This is where a page obtains the token that it must return in X-CSRF-Token with each POST, PUT
  // or DELETE.
  param_server::write_json_response(fd, "200 OK",
                                    "{\"success\":true,\"user\":\"" +
                                        param_server::json_escape(s.user) + "\",\"csrf_token\":\"" +
                                        s.csrf_token + "\"}");
}

void StaticFileServerNode::handle_password_request(int fd, const HttpRequest& request,
                                                   const Session& s) {
  if (request.method != "POST") {
    param_server::write_api_error(fd, "405 Method Not Allowed", "POST required");
    return;
  }
  const auto form = param_server::parse_form_urlencoded(request.body);
  const auto field = [&form](const char* key) { return form_field(form, key); };
  const std::string next = field("new");
  // Tested before the throttle is involved, so a form sent without a new password does not count
  // as an attempt.
  if (next.empty()) {
    param_server::write_api_error(fd, "400 Bad Request", "New password must not be empty");
    return;
  }
  const std::string& peer = request.peer_address;
  // Uses the login throttle under the same peer address, so wrong guesses here and on the login
  // form count together. An open session alone does not give unlimited tries at the current
  // password.
  const auto wait = login_throttle_.begin(peer);
  if (wait.count() > 0) {
    const long long seconds = (wait.count() + 999) / 1000;
    param_server::write_json_response(
        fd, "429 Too Many Requests",
        "{\"success\":false,\"message\":\"Too many failed attempts; retry in " +
            std::to_string(seconds) + " s\"}",
        "Retry-After: " + std::to_string(seconds) + "\r\n");
    return;
  }
  const bool current_ok = passwords_->verify(field("current"));
  login_throttle_.finish(peer, current_ok);
  if (!current_ok) {
    param_server::write_api_error(fd, "403 Forbidden", "Current password is wrong");
    return;
  }
  std::string error;
  // A failure leaves the old password in force, both in memory and for the sessions, because
  // set_password() replaces its record only after the file is written.
  if (!passwords_->set_password(next, error)) {
    RCLCPP_ERROR(get_logger(), "Impossible d'enregistrer le mot de passe : %s", error.c_str());
    param_server::write_api_error(fd, "500 Internal Server Error", "Cannot store the password");
    return;
  }
  // The first-start password is no longer true; the other browsers must log in again.
  std::error_code ec;
  // The error code is ignored, since the file is normally absent after the first change.
  fs::remove(fs::absolute(kInitialPasswordFile), ec);
  sessions_.remove_all_except(s.id);
  RCLCPP_INFO(get_logger(), "Mot de passe changé depuis %s", peer.c_str());
  param_server::write_json_response(fd, "200 OK",
                                    "{\"success\":true,\"message\":\"Password changed\"}");
}
