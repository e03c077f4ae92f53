// The web console node over real TCP on 127.0.0.1, in a temporary working directory: the login
// gate, sessions and CSRF tokens, the password file, the configuration-file and bring-up patch
// APIs, settings refused at run time, and destruction under load.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "param_server/StaticFileServerNode.hpp"
#include "param_server/password_store.hpp"
#include "rclcpp/utilities.hpp"
#include "node_fixture.hpp"
#include "payload_test/log_recorder.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using web_test::Reply;

namespace {

using NodeTest = web_test::NodeFixture;
using web_test::Browser;
using web_test::is_session_id;
using web_test::kFast;
using web_test::kPassword;
using web_test::mode_of;

// The login page is served with status 200 in place of the page asked for, so the status alone
// cannot tell the two apart; the form in the body does. The page shown after a failed login has
// status 403 and does not count here.
bool is_login_page(const Reply& r) {
  return r.status == 200 && r.header("Content-Type") == "text/html" &&
         r.body.find("<form method='POST' action='/login'>") != std::string::npos;
}

}  // namespace

// Follows one generated password through two starts. With no stored record the node invents it,
// puts the clear text in the initial file and the hash in the other; with a record present, the
// second start must leave the hash alone and write no clear text.
TEST_F(NodeTest, FirstStartStoresOnlyAHashAndWritesThePasswordOnceToAPrivateFile) {
  start();
  const fs::path initial = StaticFileServerNode::kInitialPasswordFile;
  const fs::path hash = StaticFileServerNode::kPasswordHashFile;
  ASSERT_TRUE(fs::exists(initial));
  EXPECT_EQ(mode_of(initial), 0600u);
  EXPECT_EQ(mode_of(hash), 0600u);
  EXPECT_EQ(mode_of(StaticFileServerNode::kSecretsDir), 0700u);
  // The file holds the password and a newline. The newline has to go before the search in the hash
  // file, which would otherwise miss a password stored there without one, and before the password
  // is put in a form.
  std::string password = web_test::read_text(initial);
  ASSERT_EQ(password.back(), '\n');
  password.pop_back();
  EXPECT_EQ(password.size(), 20u);
  EXPECT_EQ(web_test::read_text(hash).find(password), std::string::npos);

  // Not a parameter: nobody on the ROS graph can read or set it.
  EXPECT_FALSE(node_->has_parameter("password"));
  // An empty prefix list with depth 0 lists names at any depth, so a nested parameter with the
  // word in its name would be found too.
  for (const std::string& name : node_->list_parameters({}, 0).names) {
    EXPECT_EQ(name.find("password"), std::string::npos) << name;
  }
  // An accepted change makes the node write its user file. Finding the parameter's name there
  // first shows that the file was written, without which the absence of the password would prove
  // nothing.
  ASSERT_TRUE(node_->set_parameter(rclcpp::Parameter("private_debug_mode", true)).successful);
  const std::string user_file =
      web_test::read_text("systemConfig/user/root_static_file_server.json");
  EXPECT_NE(user_file.find("private_debug_mode"), std::string::npos);
  EXPECT_EQ(user_file.find(password), std::string::npos);

  EXPECT_EQ(post_login("password=" + password).status, 302);
  // The first node must be gone before the second starts on the same files. start() then picks a
  // new port, and the helpers follow it through port_.
  node_.reset();

  // The next start keeps the stored hash and does not write a new password.
  fs::remove(initial);
  start();
  EXPECT_FALSE(fs::exists(initial));
  EXPECT_EQ(post_login("password=" + password).status, 302);
}

// The file has to be in place before start(), since the password is taken from it while the node
// is built. A configured password also means that no initial one is generated, so the initial file
// must not appear.
TEST_F(NodeTest, ClearPasswordInAConfigurationFileIsHashedAtStart) {
  fs::create_directories("systemConfig/global");
  web_test::write_file("systemConfig/global/static_file_server.json",
                       R"({"password": "from-the-file"})");
  start();
  EXPECT_FALSE(fs::exists(StaticFileServerNode::kInitialPasswordFile));
  EXPECT_EQ(web_test::read_text(StaticFileServerNode::kPasswordHashFile).find("from-the-file"),
            std::string::npos);
  EXPECT_EQ(post_login("password=from-the-file").status, 302);
  EXPECT_EQ(post_login("password=other").status, 403);
}

// Tries the same paths without and then with a session. Without one, a page request gets the login
// form at status 200 and a request below /api/ gets a 401 in JSON; with the cookie of a good
// login, the files and the API's own answers come through.
TEST_F(NodeTest, NothingButTheLoginPassesTheGate) {
  store_password(kPassword);
  start();
  const Reply page = request("GET", "/");
  EXPECT_TRUE(is_login_page(page)) << page.raw;
  EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(page.header("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  // One document, and the missing user on a line of its own, not run into the password label.
  EXPECT_EQ(page.body.find("<!DOCTYPE", 1), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("(aucun user configuré)<br/>"), std::string::npos) << page.body;
  // The browser's icon request gets an empty answer, not the login page nor a 404.
  const Reply icon = request("GET", "/favicon.ico");
  EXPECT_EQ(icon.status, 204) << icon.raw;
  EXPECT_TRUE(icon.body.empty());
  EXPECT_TRUE(is_login_page(request("GET", "/style.css")));
  // Without the trailing slash, /api counts as a page: it gets the login form, not the 401 of the
  // paths below it.
  EXPECT_TRUE(is_login_page(request("GET", "/api")));
  EXPECT_TRUE(is_login_page(request("GET", "/login")));
  EXPECT_TRUE(is_login_page(request("POST", "/logout")));
  // An id of the right form that no login has issued opens nothing.
  EXPECT_TRUE(
      is_login_page(request("GET", "/", "Cookie: SESSIONID=0123456789ABCDEF0123456789ABCDEF\r\n")));
  // The unknown /api/nothing answers just as the real paths do; the 404 for an unknown path shows
  // only once logged in, further down.
  for (const char* api : {"/api/config-files", "/api/nothing", "/api/session", "/api/panoramas"}) {
    const Reply r = request("GET", api);
    EXPECT_EQ(r.status, 401) << api;
    EXPECT_EQ(r.body, R"({"success":false,"message":"Authentication required"})");
  }

  // An empty form or a missing password field is a failed login, not a malformed request. These
  // are four failures; FailedLoginsBackOffPerAddress shows that after five the address is held, so
  // a fifth wrong guess here would turn the good login below into a 429.
  for (const char* form : {"password=wrong", "password=", "", "user=x"}) {
    const Reply r = post_login(form);
    EXPECT_EQ(r.status, 403) << form;
    EXPECT_NE(r.body.find("<p style='color:red'>Utilisateur ou mot de passe invalide.</p>"),
              std::string::npos);
  }

  // In a form body + stands for a blank, so this is kPassword.
  const Reply ok = post_login(std::string("password=") + "correct+horse");
  ASSERT_EQ(ok.status, 302);
  EXPECT_EQ(ok.header("Location"), "/");
  const std::string set_cookie = ok.header("Set-Cookie");
  // The name and its equals sign take 10 characters, and the 32 after them are the id. The next
  // check rebuilds the whole header around it, so a missing or additional attribute fails.
  const std::string id = set_cookie.substr(10, 32);
  EXPECT_EQ(set_cookie, "SESSIONID=" + id + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_TRUE(is_session_id(id)) << set_cookie;
  const std::string cookie = "SESSIONID=" + id;

  const Reply index = request("GET", "/", "Cookie: " + cookie + "\r\n");
  EXPECT_EQ(index.body, "<p>index</p>");
  EXPECT_EQ(request("GET", "/favicon.ico", "Cookie: " + cookie + "\r\n").status, 204);
  EXPECT_EQ(index.header("X-Content-Type-Options"), "nosniff");
  // Ways of writing the header that must still find the session. In the second, a plain search for
  // the cookie's name would first hit the end of OLDSESSIONID and read x as the id, so the name
  // has to match from its start.
  const struct {
    const char* why;
    std::string header;
  } openers[] = {
      {"among other cookies", "Cookie: theme=dark; SESSIONID=" + id + "; lang=fr\r\n"},
      {"after a cookie whose name ends the same",
       "Cookie: OLDSESSIONID=x; SESSIONID=" + id + "\r\n"},
      {"header name in lower case", "cookie: SESSIONID=" + id + "\r\n"},
      {"trailing blank", "Cookie: SESSIONID=" + id + " \r\n"},
  };
  for (const auto& o : openers) {
    EXPECT_EQ(request("GET", "/style.css", o.header).body, "body{}") << o.why;
  }
  // Posting the login form with a live session redirects without issuing a new cookie, even though
  // the password sent is wrong.
  const Reply relogin = request("POST", "/login", "Cookie: " + cookie + "\r\n", "password=x");
  EXPECT_EQ(relogin.status, 302);
  EXPECT_EQ(relogin.header("Set-Cookie"), "");
  // Behind the gate an unknown API path answers in plain text, unlike the JSON errors of the known
  // ones.
  const Reply missing = request("GET", "/api/nothing-here", "Cookie: " + cookie + "\r\n");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not found");
  // Decoded, the path is /../secrets/x, which climbs out of the web root. It is refused with 403
  // even to a logged-in user, so the check has to work on the decoded form.
  EXPECT_EQ(request("GET", "/%2E%2E/secrets/x", "Cookie: " + cookie + "\r\n").status, 403);
}

// The name holds both kinds of quote and angle brackets. The page puts it in an attribute between
// single quotes, where an unescaped apostrophe would end the value early.
TEST_F(NodeTest, ConfiguredUserIsShownEscapedAndChecked) {
  store_password(kPassword);
  start({rclcpp::Parameter("user", "op'\"<b>")});
  const Reply page = request("GET", "/");
  EXPECT_NE(page.body.find("value='op&#39;&quot;&lt;b&gt;' readonly"), std::string::npos)
      << page.body;
  EXPECT_EQ(post_login("user=other&password=correct%20horse").status, 403);
  // Once a user is configured, leaving the field out fails like a wrong name; with no user
  // configured, the password alone is enough.
  EXPECT_EQ(post_login("password=correct%20horse").status, 403);
  const Reply ok = post_login("user=op%27%22%3Cb%3E&password=correct%20horse");
  ASSERT_EQ(ok.status, 302);
  // 10 characters of name and equals sign plus 32 of id make 42, which cuts off the attributes.
  const std::string cookie = ok.header("Set-Cookie").substr(0, 42);
  // JSON needs other escapes than the page: the double quote gets a backslash, while the
  // apostrophe and the angle brackets stay as they are.
  EXPECT_NE(request("GET", "/api/session", "Cookie: " + cookie + "\r\n")
                .body.find(R"("user":"op'\"<b>")"),
            std::string::npos);
}

// Five failures are answered normally, and the sixth attempt meets a hold of one second. One more
// failure after that brings a hold of two seconds, and a successful login clears the count. The
// steps depend on each other's timing and order, so a login added in between shifts the numbers
// that follow.
TEST_F(NodeTest, FailedLoginsBackOffPerAddress) {
  store_password(kPassword);
  start();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post_login("password=guess").status, 403) << i;
  // The door is closed for a second, even for the right password.
  const Reply held = post_login("password=correct%20horse");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.header("Retry-After"), "1");
  EXPECT_NE(held.body.find("Trop de tentatives"), std::string::npos);
  // A little more than the announced second, so that the hold is over when the next guess arrives.
  std::this_thread::sleep_for(1100ms);
  // Answered 403, not 429, so the hold had ended; but this guess closes the door again, now for
  // two seconds. The refused attempt on the next line does not double that, since a wait of 2.1 s
  // is enough.
  EXPECT_EQ(post_login("password=guess").status, 403);
  EXPECT_EQ(post_login("password=correct%20horse").header("Retry-After"), "2");
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(post_login("password=correct%20horse").status, 302);
  EXPECT_EQ(post_login("password=guess").status, 403);  // the success forgot the failures
  EXPECT_EQ(post_login("password=correct%20horse").status, 302);
}

// The right password is sent each time, so the Origin header alone decides. The value null, which
// browsers send for sandboxed or otherwise opaque pages, is refused like a foreign site. A request
// without the header passes, as the logins of the other tests show.
TEST_F(NodeTest, LoginFromAnotherSiteIsRefused) {
  store_password(kPassword);
  start();
  const Reply foreign = post_login("password=correct%20horse", "Origin: http://evil.example\r\n");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_NE(foreign.body.find("Origine de la requête refusée."), std::string::npos);
  EXPECT_EQ(post_login("password=correct%20horse", "Origin: null\r\n").status, 403);
  // The same address and port as in the Host header that request() sends.
  EXPECT_EQ(post_login("password=correct%20horse",
                       "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n")
                .status,
            302);
}

// Moves the time by hand instead of waiting. The clock is the constructor's second argument, which
// start() does not pass, so the node is built here; options() still has to run, because it sets
// port_.
TEST_F(NodeTest, SessionsExpireOnTheInjectedClock) {
  store_password(kPassword);
  // Atomic because the test thread writes it while the server may read it from a thread of its
  // own.
  std::atomic<std::int64_t> minutes{0};
  node_ = std::make_shared<StaticFileServerNode>(options(), [&minutes] {
    return param_server::SteadyTime(std::chrono::minutes(minutes.load()) + std::chrono::hours(1));
  });
  const Browser b = login();
  // After 29 minutes the session still answers. The next step lands 31 minutes after that use and
  // 60 after the login, and there the session is over.
  minutes = 29;
  EXPECT_EQ(as(b, "GET", "/api/session").status, 200);
  minutes = 29 + 31;
  EXPECT_EQ(as(b, "GET", "/api/session").status, 401);
  // The expired cookie is treated like none at all: 401 for the API, the login form for a page.
  EXPECT_TRUE(is_login_page(as(b, "GET", "/")));
}

// Two sessions of the same user, to show that a logout ends the one it was sent from and leaves
// the other alone.
TEST_F(NodeTest, LogoutEndsTheSession) {
  store_password(kPassword);
  start();
  const Browser b = login();
  const Browser other = login();
  // A refused logout must leave the session alive. The next request shows that it does: it gets
  // 405, where a request without a session would get the login form.
  EXPECT_EQ(as(b, "POST", "/logout", "", false).status, 403);
  EXPECT_EQ(as(b, "GET", "/logout").status, 405);
  const Reply out = as(b, "POST", "/logout");
  EXPECT_EQ(out.status, 200);
  // Max-Age=0 makes the browser drop the cookie.
  EXPECT_EQ(out.header("Set-Cookie"), "SESSIONID=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  // The old cookie is sent again on purpose: the session has to be gone on the server, not just in
  // the browser.
  EXPECT_EQ(as(b, "GET", "/api/session").status, 401);
  EXPECT_EQ(as(other, "GET", "/api/session").status, 200);
}

// The session that changes the password goes on, the other one ends, and the initial file is
// removed along with the password it held. The order matters: both logins need the first password,
// which stops working after the change.
TEST_F(NodeTest, PasswordChangeNeedsTheCurrentOneAndEndsOtherSessions) {
  start();  // first start: a random password in the private file
  std::string first = web_test::read_text(StaticFileServerNode::kInitialPasswordFile);
  first.pop_back();
  const Browser b = login(first);
  const Browser other = login(first);
  // A wrong current password is refused with 403 and an empty new one with 400. Neither may change
  // anything, since the real change below still gives the first password as the current one.
  EXPECT_EQ(as(b, "POST", "/api/password", "current=wrong&new=next%20one").status, 403);
  const Reply empty = as(b, "POST", "/api/password", "current=" + first + "&new=");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(as(b, "GET", "/api/password").status, 405);
  const Reply changed = as(b, "POST", "/api/password", "current=" + first + "&new=next%20one");
  EXPECT_EQ(changed.status, 200) << changed.raw;
  EXPECT_FALSE(fs::exists(StaticFileServerNode::kInitialPasswordFile));
  EXPECT_EQ(as(other, "GET", "/api/session").status, 401);
  EXPECT_EQ(as(b, "GET", "/api/session").status, 200);
  EXPECT_EQ(post_login("password=" + first).status, 403);
  // The change sent the blank as %20 and the login sends it as +; both decode to the same
  // password.
  EXPECT_EQ(post_login("password=next+one").status, 302);
}

// Sends five changing requests with three bad tokens each, fifteen in all. The session cookie is
// valid throughout, so the token is the one thing wrong.
TEST_F(NodeTest, ChangesWithoutTheSessionsTokenAreRefusedAndChangeNothing) {
  store_password(kPassword);
  start();
  const Browser b = login();
  const Browser other = login();
  fs::create_directories("systemConfig/bringup_patches");
  // Gives the refused DELETE a file that it would otherwise remove; the check after the loop looks
  // for it.
  web_test::write_file("systemConfig/bringup_patches/p.json", "{}");
  const struct {
    const char* method;
    const char* target;
  } changes[] = {
      {"POST", "/api/config-upload?name=a.json"},
      {"POST", "/api/config-revert?name=a.json"},
      {"POST", "/api/bringup-patch-upload?name=n.json"},
      {"DELETE", "/api/bringup-patch-delete?name=p.json"},
      {"PUT", "/index.html"},
  };
  // No token, a made-up one, and a real one that belongs to another session. The last shows that a
  // token counts only together with its own session.
  const std::string tokens[] = {"", "X-CSRF-Token: wrong\r\n",
                                "X-CSRF-Token: " + other.csrf + "\r\n"};
  for (const auto& c : changes) {
    for (const std::string& token : tokens) {
      const Reply r = request(c.method, c.target, "Cookie: " + b.cookie + "\r\n" + token, "data");
      EXPECT_EQ(r.status, 403) << c.method << " " << c.target << " " << token;
      EXPECT_EQ(r.body, R"({"success":false,"message":"Missing or invalid CSRF token"})");
    }
  }
  // A 403 alone would not show that nothing was done first, so the directories are checked as
  // well.
  EXPECT_FALSE(fs::exists("config/a.json"));
  EXPECT_FALSE(fs::exists("systemConfig/bringup_patches/n.json"));
  EXPECT_TRUE(fs::exists("systemConfig/bringup_patches/p.json"));
  EXPECT_EQ(as(b, "POST", "/api/config-upload?name=a.json", "data").status, 200);
  // Header names do not depend on case, so the token has to be found under this spelling too.
  EXPECT_EQ(request("POST", "/api/config-upload?name=a.json",
                    "Cookie: " + b.cookie + "\r\nx-csrf-token: " + b.csrf + "\r\n", "data")
                .status,
            200);
}

// One file goes through uploads, reverts and the loss of its current copy. An upload turns the
// current file into the .back file, replacing the backup before it, and a revert swaps the two.
// Each step builds on the contents left by the one before, which the sizes in the listings follow.
TEST_F(NodeTest, ConfigurationFilesUploadBackupAndRevert) {
  store_password(kPassword);
  start();
  const Browser b = login();
  auto list = [&] { return as(b, "GET", "/api/config-files").body; };
  web_test::write_file("config/.gitkeep", "");  // what keeps the empty folder in a checkout
  EXPECT_EQ(list(), R"({"success":true,"directory":"config","files":[]})");
  // Names that start with a dot are refused on upload, in line with the listing above, which
  // leaves .gitkeep out.
  EXPECT_EQ(as(b, "POST", "/api/config-upload?name=.hidden.json", "x").status, 400);

  const Reply first = as(b, "POST", "/api/config-upload?name=a.json", "one");
  EXPECT_EQ(first.status, 200);
  // The answer says when the file is used: the programs read their files when they start.
  EXPECT_EQ(
      first.body,
      R"({"success":true,"message":"a.json uploaded; in use from the next start of the application","file":"a.json","takes_effect":"next_start"})");
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  EXPECT_EQ(
      list(),
      R"({"success":true,"directory":"config","files":[{"name":"a.json","has_current":true,"has_backup":false,"size":3,"backup_size":0}]})");
  ASSERT_EQ(as(b, "POST", "/api/config-upload?name=a.json", "second").status, 200);
  EXPECT_EQ(web_test::read_text("config/a.json.back"), "one");
  // The third upload moves "second" into the backup, and "one" is gone: a single earlier version
  // is kept.
  ASSERT_EQ(as(b, "POST", "/api/config-upload?name=a.json", "third!").status, 200);
  EXPECT_EQ(web_test::read_text("config/a.json.back"), "second");
  EXPECT_EQ(web_test::read_text("config/a.json"), "third!");

  const Reply reverted = as(b, "POST", "/api/config-revert?name=a.json");
  EXPECT_EQ(
      reverted.body,
      R"({"success":true,"message":"a.json reverted; in use from the next start of the application","file":"a.json","takes_effect":"next_start"})");
  EXPECT_EQ(web_test::read_text("config/a.json"), "second");
  EXPECT_EQ(web_test::read_text("config/a.json.back"), "third!");
  // A second revert undoes the first, since the contents were swapped and not copied over each
  // other.
  ASSERT_EQ(as(b, "POST", "/api/config-revert?name=a.json").status, 200);
  EXPECT_EQ(web_test::read_text("config/a.json"), "third!");

  const Reply current = as(b, "GET", "/api/config-download?name=a.json");
  EXPECT_EQ(current.body, "third!");
  EXPECT_EQ(current.header("Content-Type"), "application/json");
  EXPECT_EQ(current.header("Content-Disposition"), "attachment; filename=\"a.json\"");
  // The backup is offered under its own name with .back, and as plain bytes instead of JSON.
  const Reply backup = as(b, "GET", "/api/config-download?name=a.json&kind=backup");
  EXPECT_EQ(backup.body, "second");
  EXPECT_EQ(backup.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(backup.header("Content-Disposition"), "attachment; filename=\"a.json.back\"");

  // Backup only: listed without a current file; a revert makes it current and no backup remains.
  fs::remove("config/a.json");
  // The backup still holds "second", hence 6 bytes; a missing current file is reported with size
  // 0.
  EXPECT_EQ(
      list(),
      R"({"success":true,"directory":"config","files":[{"name":"a.json","has_current":false,"has_backup":true,"size":0,"backup_size":6}]})");
  ASSERT_EQ(as(b, "POST", "/api/config-revert?name=a.json").status, 200);
  EXPECT_EQ(
      list(),
      R"({"success":true,"directory":"config","files":[{"name":"a.json","has_current":true,"has_backup":false,"size":6,"backup_size":0}]})");
  // The last revert had no current file to swap in, so the backup was used up: neither a download
  // nor another revert finds one.
  EXPECT_EQ(as(b, "GET", "/api/config-download?name=a.json&kind=backup").body,
            R"({"success":false,"message":"Requested file not found"})");
  EXPECT_EQ(as(b, "POST", "/api/config-revert?name=a.json").body,
            R"({"success":false,"message":"No backup available"})");

  // Any regular file is listed; ".back" alone, directories and leftovers of other names too.
  ASSERT_EQ(as(b, "POST", "/api/config-upload?name=empty.txt").status, 200);
  EXPECT_EQ(fs::file_size("config/empty.txt"), 0u);
  // Taken as a backup, this would belong to a file with an empty name. It is missing from the
  // listing below, as is the directory made next, although that ends in .json.
  web_test::write_file("config/.back", "x");
  fs::create_directories("config/sub.json");
  // Uploaded directly under a .back name, it is listed as the backup of z.json, which has no
  // current file.
  ASSERT_EQ(as(b, "POST", "/api/config-upload?name=z.json.back", "zz").status, 200);
  EXPECT_EQ(
      list(),
      R"({"success":true,"directory":"config","files":[{"name":"a.json","has_current":true,"has_backup":false,"size":6,"backup_size":0},{"name":"empty.txt","has_current":true,"has_backup":false,"size":0,"backup_size":0},{"name":"z.json","has_current":false,"has_backup":true,"size":0,"backup_size":2}]})");
  // No temporary file remains.
  for (const auto& e : fs::directory_iterator("config")) {
    // Uploads go through files with this in their name; one left behind would also stay in the
    // operator's directory.
    EXPECT_EQ(e.path().filename().string().find(".uploading"), std::string::npos);
  }
}

// Each row has one thing wrong and expects its exact status and message. The rows also fix the
// order of the checks: a wrong method gives 405 although a.json does not exist, and a bad download
// kind gives 400 before the missing file can give 404.
TEST_F(NodeTest, ConfigurationRequestsAreChecked) {
  store_password(kPassword);
  start();
  const Browser b = login();
  // One more than the 255 bytes that Linux file systems commonly allow for a name.
  const std::string long_name(256, 'a');
  const struct {
    const char* method;
    std::string target;
    int status;
    const char* message;
  } cases[] = {
      {"POST", "/api/config-files", 405, "GET required"},
      {"POST", "/api/config-download?name=a.json", 405, "GET required"},
      {"GET", "/api/config-upload?name=a.json", 405, "POST required"},
      {"GET", "/api/config-revert?name=a.json", 405, "POST required"},
      {"GET", "/api/config-download?name=..", 400, "Invalid file name"},
      {"GET", "/api/config-download?name=sub/a.json", 400, "Invalid file name"},
      {"GET", "/api/config-download?name=sub%2Fa.json", 400, "Invalid file name"},
      {"GET", "/api/config-download?name=a%5Cb", 400, "Invalid file name"},
      {"GET", "/api/config-download?name=a%0A", 400, "Invalid file name"},
      {"GET", "/api/config-download?name=" + long_name, 400, "Invalid file name"},
      {"GET", "/api/config-download", 400, "Invalid file name"},
      {"POST", "/api/config-upload?name=..", 400, "Invalid file name"},
      {"POST", "/api/config-revert?name=a/b", 400, "Invalid file name"},
      {"GET", "/api/config-download?name=a.json&kind=", 400, "Invalid download kind"},
      {"GET", "/api/config-download?name=a.json&kind=old", 400, "Invalid download kind"},
      {"GET", "/api/config-download?name=a.json", 404, "Requested file not found"},
      {"POST", "/api/config-revert?name=a.json", 404, "No backup available"},
  };
  for (const auto& c : cases) {
    const Reply r = as(b, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, std::string(R"({"success":false,"message":")") + c.message + "\"}")
        << c.method << " " << c.target;
  }
  // Refused requests and those that find nothing must not create the directory as a side effect.
  EXPECT_FALSE(fs::exists("config"));
  // The upload cap is the setting's, and only behind the login.
  const std::string five_mib(5 << 20, 'x');
  // 5 MiB is over the default cap, while 4 MiB exactly, sent next, is still accepted.
  EXPECT_EQ(as(b, "POST", "/api/config-upload?name=big.json", five_mib).status, 413);
  const std::string four_mib(4 << 20, 'x');
  EXPECT_EQ(as(b, "POST", "/api/config-upload?name=big.json", four_mib).status, 200);
  // No cookie is sent here, and 17 KiB is already too much on the route that has just taken 4 MiB.
  // The answer is 413 and not 401, so the size is judged before the missing login.
  EXPECT_EQ(
      request("POST", "/api/config-upload?name=big.json", "", std::string(17 * 1024, 'x')).status,
      413);
}

// Patches have simpler rules than configuration files: the name must end in .json, an upload
// overwrites without a backup, and the listing gives the size alone.
TEST_F(NodeTest, BringupPatchesListUploadAndDelete) {
  store_password(kPassword);
  start();
  const Browser b = login();
  // The listing reports this directory as an absolute path, unlike the relative "config" of the
  // other API.
  const std::string dir = (fs::current_path() / "systemConfig/bringup_patches").string();
  auto list = [&] { return as(b, "GET", "/api/bringup-patches").body; };
  EXPECT_EQ(list(), R"({"success":true,"directory":")" + dir + R"(","files":[]})");
  EXPECT_EQ(
      as(b, "POST", "/api/bringup-patch-upload?name=a.json", "{1}").body,
      R"({"success":true,"message":"a.json uploaded; stored only: no program reads bring-up patches","file":"a.json","takes_effect":"never"})");
  // Replaces the 3 bytes of the first upload with 7, the size expected for a.json in the listing
  // below.
  ASSERT_EQ(as(b, "POST", "/api/bringup-patch-upload?name=a.json", "{12345}").status, 200);
  ASSERT_EQ(as(b, "POST", "/api/bringup-patch-upload?name=B.json").status, 200);
  // A hidden name is no file of the interface: refused, as for configuration files.
  ASSERT_EQ(as(b, "POST", "/api/bringup-patch-upload?name=.json", "x").status, 400);
  // Neither this file, with the wrong ending, nor the directory made next may show up in the
  // listing.
  web_test::write_file(dir + "/b.txt", "t");
  fs::create_directories(dir + "/c.json");
  web_test::write_file("target.json", "target!");
  // A link that stays within the directory is listed like a file, with the size of what it points
  // to.
  fs::create_symlink(dir + "/a.json", dir + "/d.json");
  // The order is by byte value, so the capital B comes before a.
  EXPECT_EQ(
      list(),
      R"({"success":true,"directory":")" + dir +
          R"(","files":[{"name":"B.json","size":0},{"name":"a.json","size":7},{"name":"d.json","size":7}]})");

  // With the five characters of .json this makes 256, one over the usual limit for a file name.
  const std::string long_name(251, 'a');
  const struct {
    const char* method;
    std::string target;
    int status;
    const char* message;
  } cases[] = {
      {"POST", "/api/bringup-patches", 405, "GET required"},
      {"GET", "/api/bringup-patch-upload?name=x.json", 405, "POST required"},
      {"GET", "/api/bringup-patch-delete?name=a.json", 405, "POST or DELETE required"},
      {"POST", "/api/bringup-patch-upload?name=a.JSON", 400, "Invalid patch file name"},
      {"POST", "/api/bringup-patch-upload?name=a.txt", 400, "Invalid patch file name"},
      {"POST", "/api/bringup-patch-upload?name=..", 400, "Invalid patch file name"},
      {"POST", "/api/bringup-patch-upload?name=sub%2Fa.json", 400, "Invalid patch file name"},
      {"POST", "/api/bringup-patch-upload?name=" + long_name + ".json", 400,
       "Invalid patch file name"},
      {"POST", "/api/bringup-patch-upload?name=a%00.json", 400, "Invalid patch file name"},
      {"POST", "/api/bringup-patch-upload", 400, "Invalid patch file name"},
      {"POST", "/api/bringup-patch-delete?name=none.json", 404, "Patch file not found"},
      {"POST", "/api/bringup-patch-delete?name=c.json", 404, "Patch file not found"},
  };
  // Among the rows, %2F and %00 show that names are checked after decoding: a slash would lead
  // into another directory, and a zero byte would end the name early in a system call. The
  // directory c.json counts as not found.
  for (const auto& c : cases) {
    const Reply r = as(b, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, std::string(R"({"success":false,"message":")") + c.message + "\"}");
  }
  // Deleting works with DELETE as well as with POST, which the 404 rows above use.
  EXPECT_EQ(as(b, "DELETE", "/api/bringup-patch-delete?name=B.json").body,
            R"({"success":true,"message":"B.json deleted","file":"B.json"})");
  EXPECT_EQ(as(b, "POST", "/api/bringup-patch-delete?name=.json").status, 400);
  EXPECT_FALSE(fs::exists(dir + "/B.json"));
  EXPECT_TRUE(fs::exists(dir + "/b.txt"));
}

// Links to a file outside stand in for a current file, a backup and a patch. Reading one is
// answered as if it were absent and writing through it is refused, while a link that stays inside
// works normally.
TEST_F(NodeTest, LinksLeavingTheirDirectoryAreNeitherListedReadReplacedNorDeleted) {
  store_password(kPassword);
  start();
  const Browser b = login();
  fs::create_directories("outside");
  fs::create_directories("config");
  fs::create_directories("systemConfig/bringup_patches");
  web_test::write_file("outside/secret.json", "secret");
  // The target is absolute because a relative one would be resolved from the directory of the
  // link, config, where there is no outside/.
  fs::create_symlink(fs::absolute("outside/secret.json"), "config/evil.json");
  fs::create_symlink(fs::absolute("outside/secret.json"), "config/evil2.json.back");
  fs::create_symlink(fs::absolute("outside/secret.json"), "systemConfig/bringup_patches/evil.json");
  web_test::write_file("config/good.json", "good");
  // Relative to the link's own directory, this is config/good.json.
  fs::create_symlink("good.json", "config/alias.json");  // stays inside: allowed

  // alias.json shows the 4 bytes of its target; evil.json and evil2.json are left out altogether.
  EXPECT_EQ(
      as(b, "GET", "/api/config-files").body,
      R"({"success":true,"directory":"config","files":[{"name":"alias.json","has_current":true,"has_backup":false,"size":4,"backup_size":0},{"name":"good.json","has_current":true,"has_backup":false,"size":4,"backup_size":0}]})");
  EXPECT_EQ(as(b, "GET", "/api/config-download?name=evil.json").status, 404);
  EXPECT_EQ(as(b, "GET", "/api/config-download?name=evil2.json&kind=backup").status, 404);
  EXPECT_EQ(as(b, "GET", "/api/config-download?name=alias.json").body, "good");
  // 403 and not the 404 of the download: the name is taken by a link that leads outside, and the
  // upload must neither follow nor replace it.
  EXPECT_EQ(as(b, "POST", "/api/config-upload?name=evil.json", "owned").status, 403);
  // The one backup under this name leads outside, so it counts as no backup.
  EXPECT_EQ(as(b, "POST", "/api/config-revert?name=evil2.json").status, 404);
  // Replacing good.json would make its outside backup link the backup.
  fs::create_symlink(fs::absolute("outside/secret.json"), "config/good.json.back");
  EXPECT_EQ(as(b, "POST", "/api/config-upload?name=good.json", "new").status, 403);
  // The upload was refused as a whole: the current file has not been replaced.
  EXPECT_EQ(web_test::read_text("config/good.json"), "good");
  EXPECT_EQ(as(b, "GET", "/api/bringup-patches").body.find("evil"), std::string::npos);
  EXPECT_EQ(as(b, "POST", "/api/bringup-patch-upload?name=evil.json", "owned").status, 403);
  EXPECT_EQ(as(b, "POST", "/api/bringup-patch-delete?name=evil.json").status, 404);
  // The statuses alone would not show a write through a link. The target must be unchanged, and
  // the links must still be links, not files put in their place.
  EXPECT_EQ(web_test::read_text("outside/secret.json"), "secret");
  EXPECT_TRUE(fs::is_symlink("config/evil.json"));
  EXPECT_TRUE(fs::is_symlink("systemConfig/bringup_patches/evil.json"));
}

// Tries to change settings that the node uses while it starts. Accepting one later would make the
// parameter report a value that the running server does not follow.
TEST_F(NodeTest, SettingsTakenAtStartAreRefusedAtRunTime) {
  store_password(kPassword);
  start();
  const std::vector<rclcpp::Parameter> changes = {
      rclcpp::Parameter("web_root", "/"),
      rclcpp::Parameter("port", port_ + 1),
      rclcpp::Parameter("address", "0.0.0.0"),
      rclcpp::Parameter("panorama_root", "/"),
      rclcpp::Parameter("video_root", "/"),
      rclcpp::Parameter("system_config_root", "/tmp"),
      rclcpp::Parameter("user", "intruder"),
      rclcpp::Parameter("max_connections", 1000),
      rclcpp::Parameter("max_upload_bytes", 200 << 20),
  };
  for (const auto& change : changes) {
    // Read before the attempt, so that the refused value can be shown to have left no trace in the
    // parameter.
    const std::string before = node_->get_parameter(change.get_name()).value_to_string();
    EXPECT_FALSE(node_->set_parameter(change).successful) << change.get_name();
    EXPECT_EQ(node_->get_parameter(change.get_name()).value_to_string(), before)
        << change.get_name();
  }
  // The same value is no change.
  EXPECT_TRUE(node_->set_parameter(rclcpp::Parameter("port", port_)).successful);
  // The refused values must not have been written to the user file either.
  const std::string user_file =
      web_test::read_text("systemConfig/user/root_static_file_server.json");
  EXPECT_EQ(user_file.find("intruder"), std::string::npos);
  EXPECT_EQ(user_file.find("/tmp"), std::string::npos);
  const Browser b = login();
  // The file lands below the system_config_root of the start, not in /tmp, so the refused path is
  // not in use.
  EXPECT_EQ(as(b, "POST", "/api/bringup-patch-upload?name=p.json", "x").status, 200);
  EXPECT_TRUE(fs::exists("systemConfig/bringup_patches/p.json"));
  EXPECT_EQ(node_->port(), port_);
}

// Each set holds one unusable value, and the constructor has to throw for it. The password record
// is valid, so it cannot be the cause.
TEST_F(NodeTest, UnusableStartSettingsStopTheProgram) {
  store_password(kPassword);
  // A regular file, for the case where web_root exists but is no directory.
  web_test::write_file("file-root", "x");
  const std::vector<std::vector<rclcpp::Parameter>> bad = {
      {rclcpp::Parameter("port", 70000)},           {rclcpp::Parameter("port", 0)},
      {rclcpp::Parameter("max_connections", 0)},    {rclcpp::Parameter("max_upload_bytes", -1)},
      {rclcpp::Parameter("web_root", "file-root")}, {rclcpp::Parameter("web_root", "missing")},
      {rclcpp::Parameter("web_root", ".")},  // would serve the password file
  };
  for (const auto& params : bad) {
    // options() keeps a port given in the set and otherwise adds a free one, so the remaining
    // cases do not fail for their port.
    EXPECT_ANY_THROW(StaticFileServerNode node(options(params))) << params[0].get_name();
  }
}

// A password record that cannot be read is no reason to stop: the console crash-looped for good
// and nobody could log in to repair it. It is kept aside, named in the log, and a new initial
// password is written as at a first start; the damaged record's old password no longer counts.
TEST_F(NodeTest, ADamagedPasswordRecordIsSetAsideAndANewInitialPasswordLetsTheOperatorIn) {
  // Created before start(), because the messages looked for below are logged while the node is
  // being built.
  payload_test::LogRecorder log;
  store_password(kPassword);
  // Overwrites the good record just stored, so kPassword was once valid and the last check can
  // show that it no longer is.
  web_test::write_file(StaticFileServerNode::kPasswordHashFile, "damaged");
  start();
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(StaticFileServerNode::kSecretsDir)) {
    // rfind() with position 0 matches only at the start of the name; what follows the prefix is
    // not fixed here.
    if (entry.path().filename().string().rfind("static_file_server.scrypt.corrupt-", 0) == 0)
      aside.push_back(entry.path());
  }
  // Stops the test here otherwise, since front() on an empty vector is undefined.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(web_test::read_text(aside.front()), "damaged");
  EXPECT_EQ(log.count("Fichier de mot de passe illisible : unrecognised content in"), 1u);
  // The log names the file by its absolute path, so the path found by the iterator is made
  // absolute to match.
  EXPECT_EQ(log.count("; mis de côté sous " + fs::absolute(aside.front()).string()), 1u);
  std::string password = web_test::read_text(StaticFileServerNode::kInitialPasswordFile);
  ASSERT_FALSE(password.empty());
  password.pop_back();
  EXPECT_EQ(post_login("password=" + password).status, 302);
  EXPECT_EQ(post_login("password=" + std::string(kPassword)).status, 403);
}

// Twenty clients of five kinds, four of each, keep sending to a node with eight connections while
// it is destroyed. The destructor must not wait for requests that never end, and nothing may
// listen on the port afterwards. The answers are not checked, as a client may well be turned away
// or cut off.
TEST_F(NodeTest, DestroyedWhileTwentyConnectionsAreInFlight) {
  store_password(kPassword);
  start({rclcpp::Parameter("max_connections", 8)});
  const Browser b = login();
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i) {
    // `i` is captured by value because the loop goes on changing it; the rest is by reference, so
    // the threads must be joined before these locals go.
    clients.emplace_back([&, i] {
      for (int round = 0; round < 200 && !stop.load(); ++round) {
        const int fd = web_test::connect_to(port_);
        // The usual way out once the node is gone: nothing accepts the connection any more.
        if (fd < 0) return;
        std::string raw;
        switch (i % 5) {
          case 0:
            // The 14 bytes announced are exactly the form: 9 for the name with its equals sign and
            // 5 for the value.
            raw = "POST /login HTTP/1.0\r\nContent-Length: 14\r\n\r\npassword=wrong";
            break;
          case 1:
            // The client's number is part of the name, so the four uploading clients write f1, f6,
            // f11 and f16 and do not replace each other's files.
            raw = "POST /api/config-upload?name=f" + std::to_string(i) +
                  ".json HTTP/1.0\r\nCookie: " + b.cookie + "\r\nX-CSRF-Token: " + b.csrf +
                  "\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'u');
            break;
          case 2:
            raw = "GET /api/config-files HTTP/1.0\r\nCookie: " + b.cookie + "\r\n\r\n";
            break;
          case 3:
            // The head lacks its closing blank line, so the server is left waiting for the rest of
            // the request.
            raw = "GET / HTTP/1.0\r\nCookie: " + b.cookie + "\r\n";
            break;  // never ends
          default:
            raw = "GET /style.css HTTP/1.0\r\nCookie: " + b.cookie + "\r\n\r\n";
            break;
        }
        web_test::send_text(fd, raw);
        // No answer is due soon on the unfinished request, so that client leaves after 100 ms and
        // connects again; the others wait up to 2 s for theirs.
        web_test::read_until_close(fd, i % 5 == 3 ? 100ms : 2s);
        ::close(fd);
      }
    });
  }
  // Gives the clients time to have requests under way when the node goes.
  std::this_thread::sleep_for(500ms);
  const auto t0 = std::chrono::steady_clock::now();
  // Destroys the node while the clients go on. Setting `stop` before this line would take away the
  // load that the test is about.
  node_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_LT(web_test::connect_to(port_), 0);
}
