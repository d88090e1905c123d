#include "runner/dev_chunks.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "support/support.hpp"

namespace kav {
namespace {

namespace fs = std::filesystem;

class DevChunkTest : public testing::Test {
 protected:
  test::TempDir tmp;
  test::EnvGuard env{{{"HOME", tmp.path().string()}}};
  fs::path data = tmp / ".local/share/KAV";

  void hold(int n, std::chrono::seconds age = std::chrono::seconds(0)) {
    test::write_text(dev_chunk_lock_path(n), "99999");
    fs::last_write_time(dev_chunk_lock_path(n), fs::file_time_type::clock::now() - age);
  }
  // Forks `count` processes that claim at the same moment; their answers (0: nothing).
  static std::multiset<int> claim_concurrently(int count) {
    int start[2];
    EXPECT_EQ(pipe(start), 0);
    std::vector<std::pair<pid_t, int>> claimants;  // pid, read end of its answer
    for (int i = 0; i < count; ++i) {
      int answer[2];
      EXPECT_EQ(pipe(answer), 0);
      const pid_t pid = fork();
      if (pid == 0) {
        close(start[1]);
        char c;
        (void)!read(start[0], &c, 1);  // everyone starts when the parent closes its end
        const int got = claim_dev_chunk().value_or(0);
        (void)!write(answer[1], &got, sizeof got);
        _exit(0);
      }
      close(answer[1]);
      claimants.emplace_back(pid, answer[0]);
    }
    close(start[0]);
    close(start[1]);
    std::multiset<int> got;
    for (auto [pid, fd] : claimants) {
      int n = -1;
      EXPECT_EQ(read(fd, &n, sizeof n), static_cast<ssize_t>(sizeof n));
      close(fd);
      int status = 0;
      waitpid(pid, &status, 0);
      got.insert(n);
    }
    return got;
  }
  std::set<std::string> lock_files() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().extension() == ".lock") out.insert(e.path().filename());
    return out;
  }
};

TEST_F(DevChunkTest, ClaimsTheLowestFreeChunk) {
  hold(1);
  hold(2);
  EXPECT_EQ(claim_dev_chunk(), 3);
  EXPECT_EQ(dev_chunk_lock_path(3), data / ".dev-chunk-3.lock");
  EXPECT_EQ(test::read_text(dev_chunk_lock_path(3)), std::to_string(getpid()));
  EXPECT_EQ(claim_dev_chunk(), 4);

  release_dev_chunk(3);
  EXPECT_FALSE(fs::exists(dev_chunk_lock_path(3)));
  release_dev_chunk(3);  // not held: nothing happens
  release_dev_chunk(0);
  release_dev_chunk(11);
  EXPECT_EQ(claim_dev_chunk(), 3);
}

TEST_F(DevChunkTest, TakesOverOnlyLocksOlderThanAnHour) {
  hold(1, std::chrono::seconds(3500));
  hold(2, std::chrono::seconds(3700));
  EXPECT_EQ(claim_dev_chunk(), 2);
  EXPECT_EQ(test::read_text(dev_chunk_lock_path(2)), std::to_string(getpid()));
  EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(dev_chunk_lock_path(2)), std::chrono::minutes(1));
}

TEST_F(DevChunkTest, AllHeldGivesNothingAndCreatesNoFile) {
  for (int n = 1; n <= NUM_CHUNKS; ++n) hold(n);
  const auto before = lock_files();
  EXPECT_EQ(claim_dev_chunk(), std::nullopt);
  EXPECT_EQ(lock_files(), before);
}

// Claimants racing for the same stale lock file must not both win it: half
// the chunks are stale, half free, and twenty processes claim at once. Each
// chunk goes to exactly one of them. Rounds repeat, as the race is brief.
TEST_F(DevChunkTest, ConcurrentClaimantsNeverShareAChunk) {
  for (int round = 0; round < 5; ++round) {
    for (int n = 1; n <= NUM_CHUNKS; ++n) release_dev_chunk(n);
    for (int n = 1; n <= NUM_CHUNKS / 2; ++n) hold(n, std::chrono::seconds(7200));
    const auto got = claim_concurrently(20);
    EXPECT_EQ(got.count(0), 10u) << "round " << round;  // nothing for the other ten
    for (int n = 1; n <= NUM_CHUNKS; ++n) EXPECT_EQ(got.count(n), 1u) << "round " << round << ", chunk " << n;
  }
}

TEST(DevChunkNames, AddressTheClaimedInstance) {
  EXPECT_EQ(chunk_context_name(3), "dev-desktop-chunk3");
  EXPECT_EQ(chunk_desktop_profile(3), "dev-chunk3");
  EXPECT_EQ(chunk_db_dir(10), "db-desktop-dev-chunk10");
}

}  // namespace
}  // namespace kav
