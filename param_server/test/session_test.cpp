// Sessions and the login back-off on an injected clock; the scrypt password file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "param_server/password_store.hpp"
#include "param_server/session_store.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace param_server;
using namespace std::chrono_literals;

namespace {

// fn() captures a pointer to this object, so a test moves time by changing now. The FakeClock must
// stay in place and outlive the store or throttle built on it.
struct FakeClock {
  SteadyTime now{std::chrono::hours(1000)};
  Clock fn() {
    return [this] { return now; };
  }
};

// Cheap parameters: the tests check behaviour, not the cost.
constexpr ScryptParams kFast{1024, 8, 1};

mode_t mode_of(const fs::path& p) {
  // Zeroed so that a failed stat yields mode 0, which cannot pass for the expected 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(SessionIds, ThirtyTwoUpperHexDigitsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = generate_session_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Two limits run side by side: 30 minutes since the last use and 12 hours since creation. One
// session is looked up on every step, the other is left alone.
TEST(SessionStoreTest, IdleAndAbsoluteExpiry) {
  FakeClock clock;
  SessionStore store(clock.fn());
  const Session idle = store.create("op");
  const Session busy = store.create("op");
  EXPECT_NE(idle.csrf_token, busy.csrf_token);
  EXPECT_NE(idle.id, idle.csrf_token);

  // Used every 20 minutes, a session lives until its 12 hours are over.
  for (int i = 0; i < 35; ++i) {
    clock.now += 20min;
    // The lookup itself counts as use. Without it busy would pass the 30-minute limit on the
    // second step, at 40 minutes.
    ASSERT_TRUE(store.find(busy.id)) << "after " << (i + 1) * 20 << " min";
  }
  EXPECT_FALSE(store.find(idle.id));  // 30 minutes without use
  // The loop ended at 35 * 20 = 700 minutes; 20 more make 720, exactly 12 hours. The session is
  // already refused at the limit itself, however recently it was used.
  clock.now += 20min;                 // 12 h since creation
  EXPECT_FALSE(store.find(busy.id));
  EXPECT_EQ(store.size(), 0u);
}

TEST(SessionStoreTest, ThirtyThirdSessionEvictsTheOldest) {
  FakeClock clock;
  SessionStore store(clock.fn());
  std::vector<Session> made;
  for (int i = 0; i < 33; ++i) {
    made.push_back(store.create("op"));
    // Different creation times leave no doubt which session is oldest. The loop spans 33 seconds,
    // far below the idle limit, so made[0] goes missing because of the cap and not through expiry.
    clock.now += 1s;
  }
  EXPECT_EQ(store.size(), 32u);
  EXPECT_FALSE(store.find(made[0].id));
  for (int i = 1; i < 33; ++i) EXPECT_TRUE(store.find(made[i].id)) << i;

  store.remove(made[1].id);
  EXPECT_FALSE(store.find(made[1].id));
  store.remove_all_except(made[5].id);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(store.find(made[5].id));
  EXPECT_FALSE(store.find(""));
}

TEST(LoginThrottleTest, FiveFreeFailuresThenDoublingToSixtySeconds) {
  FakeClock clock;
  LoginThrottle throttle(clock.fn());
  const std::string peer = "10.0.0.1";
  // begin() returns the time still to wait, 0 when the attempt may go ahead, and finish() reports
  // its outcome. The first four failures bring no wait.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(throttle.begin(peer), 0ms);
    throttle.finish(peer, false);
  }
  // Failure 5 costs 1 s and each further one doubles it: failure 10 costs 32 s, and failure 11
  // would cost 64 s but is capped at 60 s.
  const std::chrono::milliseconds expected[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (const auto wait : expected) {
    ASSERT_EQ(throttle.begin(peer), 0ms);
    throttle.finish(peer, false);
    // A refused begin() opens no attempt: it needs no finish(), and the call after the wait still
    // gets 0.
    EXPECT_EQ(throttle.begin(peer), wait);
    EXPECT_EQ(throttle.begin("10.0.0.2"), 0ms);  // other addresses are not held back
    throttle.finish("10.0.0.2", true);
    clock.now += wait - 1ms;
    EXPECT_EQ(throttle.begin(peer), 1ms);
    clock.now += 1ms;
  }
  ASSERT_EQ(throttle.begin(peer), 0ms);
  throttle.finish(peer, true);  // a success forgets the failures
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(throttle.begin(peer), 0ms);
    throttle.finish(peer, false);
  }
  EXPECT_EQ(throttle.begin(peer), 1s);
}

TEST(LoginThrottleTest, OneAttemptPerAddressAtATime) {
  FakeClock clock;
  LoginThrottle throttle(clock.fn());
  ASSERT_EQ(throttle.begin("p"), 0ms);
  // The first attempt has no outcome yet, so the second must wait although nothing has failed.
  // finish() frees the address, and a single failure brings no wait of its own.
  EXPECT_GT(throttle.begin("p"), 0ms);
  throttle.finish("p", false);
  EXPECT_EQ(throttle.begin("p"), 0ms);
}

TEST(PasswordStoreTest, StoresOnlyASaltedHashReadableByItsOwner) {
  web_test::TempWorkDir work;
  const fs::path file = fs::path(work.path()) / "pw.scrypt";
  {
    PasswordStore store(file, kFast);
    std::string error;
    EXPECT_EQ(store.load(error), PasswordStore::LoadResult::Missing);
    EXPECT_FALSE(store.verify("anything"));
    EXPECT_FALSE(store.set_password("", error));
    ASSERT_TRUE(store.set_password("s3cret pass", error)) << error;
    EXPECT_TRUE(store.verify("s3cret pass"));
    EXPECT_FALSE(store.verify("s3cret pas"));
    EXPECT_FALSE(store.verify(""));
  }
  EXPECT_EQ(mode_of(file), 0600u);
  const std::string text = web_test::read_text(file);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.rfind("scrypt$1024$8$1$", 0), 0u) << text;

  PasswordStore reloaded(file);
  std::string error;
  ASSERT_EQ(reloaded.load(error), PasswordStore::LoadResult::Loaded);
  EXPECT_TRUE(reloaded.verify("s3cret pass"));  // parameters come from the file

  // The same password hashed again gets another salt.
  ASSERT_TRUE(reloaded.set_password("s3cret pass", error));
  EXPECT_NE(web_test::read_text(file), text);
}

TEST(PasswordStoreTest, DamagedFilesAreRefused) {
  web_test::TempWorkDir work;
  const std::string zeros(64, '0');
  // scrypt needs about 128 * N * r bytes, so the entry with N = 4194304 and r = 8 asks for 4 GiB.
  const std::string bad[] = {
      "",
      "plain-password\n",
      "scrypt$1024$8$1$zz$" + zeros + "\n",       // not hexadecimal
      "scrypt$1000$8$1$0011$" + zeros + "\n",     // N not a power of two
      "scrypt$4194304$8$1$0011$" + zeros + "\n",  // more memory than any check may take
      "scrypt$1024$8$1$0011$00\n",                // hash of the wrong length
  };
  for (const std::string& content : bad) {
    web_test::write_file("pw", content);
    PasswordStore store("pw", kFast);
    std::string error;
    EXPECT_EQ(store.load(error), PasswordStore::LoadResult::Invalid) << content;
    EXPECT_FALSE(store.verify("x"));
  }
}

TEST(PasswordStoreTest, RandomPasswordsAreLongAndUnambiguous) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string p = PasswordStore::random_password();
    ASSERT_EQ(p.size(), 20u);
    EXPECT_EQ(p.find_first_of("0O1lI"), std::string::npos) << p;
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PasswordStoreTest, ConcurrentChecksAgree) {
  web_test::TempWorkDir work;
  PasswordStore store("pw", kFast);
  std::string error;
  ASSERT_TRUE(store.set_password("right", error));
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Odd i gives the right password, so 1, 3, 5 and 7 are accepted and the other four refused.
      // Checks that disturbed each other would shift these counts.
      if (store.verify(i % 2 ? "right" : "wrong"))
        ++accepted;
      else
        ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 4);
  EXPECT_EQ(refused.load(), 4);
}
