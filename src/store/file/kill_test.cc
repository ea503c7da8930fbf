// Real crashes: a child process commits in a loop and is killed with SIGKILL
// at random moments. After each kill the file must open, pass the checker
// and hold exactly the last commit the child acknowledged or the one after
// it. Each commit changes two top-level buckets, as the service's stores
// hold them ("reports", and "dashboards" beside it), and both must show the
// same commit. KILL_ROUNDS sets the number of kills (300 by default); the seed of the
// kill moments is printed, and KILL_SEED sets it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "base/format.h"
#include "store/file/check.h"
#include "store/file/db.h"
#include "store/file/testing/kill_run.h"
#include "store/file/testing/temp_dir.h"

namespace velmoria::kv {
namespace {

using testing::TempDir;

constexpr int kKeys = 12;

// The whole state after commit `c`: every key's value is a function of c,
// and the sizes vary so that pages split, merge and overflow.
std::string ValueFor(int c, int key) {
  const size_t size = static_cast<size_t>((c * 131 + key * 977) % 6000);
  std::string v = Format("%d:%d:", c, key);
  v.resize(std::max(v.size(), size), static_cast<char>('a' + (c + key) % 26));
  return v;
}

Error Commit(DB& db, int c) {
  return db.Update([&](Tx& tx) -> Error {
    auto [b, e] = tx.CreateBucketIfNotExists("reports");
    if (e) return e;
    if (Error pe = b->Put("counter", std::to_string(c))) return pe;
    auto [d, de] = tx.CreateBucketIfNotExists("dashboards");
    if (de) return de;
    if (Error pe = d->Put(Format("dash%d", c % 3), ValueFor(c, kKeys))) return pe;
    if (Error pe = d->Put("counter", std::to_string(c))) return pe;
    for (int k = 0; k < kKeys; k++) {
      // Keys come and go with c, so the tree shape changes too.
      const std::string key = Format("key%02d", k);
      if ((c + k) % 5 == 0) {
        if (Error de = b->Delete(key)) return de;
      } else if (Error pe = b->Put(key, ValueFor(c, k))) {
        return pe;
      }
    }
    return Error();
  });
}

// Checks that the file holds exactly the state of one commit; returns it.
Result<int> ReadState(const std::string& path) {
  auto [db, err] = DB::Open(path);
  if (err) return {0, err};
  int c = -1;
  Error verr = db->View([&](Tx& tx) -> Error {
    if (Error ce = CheckTx(tx)) return ce;
    Bucket* b = tx.GetBucket("reports");
    if (b == nullptr) return Error();  // nothing committed yet
    auto counter = b->Get("counter");
    if (!counter) return Error::New("no counter");
    c = std::stoi(std::string(*counter));
    Bucket* d = tx.GetBucket("dashboards");
    if (d == nullptr) return Error::New(Format("no dashboards bucket in commit %d", c));
    auto dc = d->Get("counter");
    if (!dc || *dc != std::to_string(c)) return Error::New(Format("dashboards not at commit %d", c));
    auto dv = d->Get(Format("dash%d", c % 3));
    if (!dv || *dv != ValueFor(c, kKeys)) return Error::New(Format("dashboard of commit %d", c));
    for (int k = 0; k < kKeys; k++) {
      auto v = b->Get(Format("key%02d", k));
      // Every commit puts or deletes every key: the state is a function of c.
      if ((c + k) % 5 == 0) {
        if (v.has_value()) return Error::New(Format("key%02d present in commit %d", k, c));
      } else if (!v || *v != ValueFor(c, k)) {
        return Error::New(Format("key%02d does not match commit %d", k, c));
      }
    }
    return Error();
  });
  Error cerr = db->Close();
  if (verr) return {0, verr};
  return {c, cerr};
}

TEST(KillTest, SigkillDuringCommitsLeavesLastOrNextCommit) {
  const int rounds = std::getenv("KILL_ROUNDS") ? std::atoi(std::getenv("KILL_ROUNDS")) : 300;
  TempDir dir;
  const std::string path = dir.File("kill.db");
  // KILL_SEED repeats the kill moments of an earlier run.
  const uint64_t seed = std::getenv("KILL_SEED") ? std::strtoull(std::getenv("KILL_SEED"), nullptr, 10)
                                                 : std::random_device{}();
  std::printf("kill test seed: %llu (KILL_SEED=%llu repeats it)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  int next = 1;  // the first commit number the next child makes
  int kills_mid_run = 0;
  for (int round = 0; round < rounds; round++) {
    std::unique_ptr<DB> db;  // the child's
    const testing::KillRun run = testing::RunUntilKilled(
        next, static_cast<useconds_t>(rng() % 40000),
        [&] {
          auto [opened, err] = DB::Open(path);
          db = std::move(opened);
          return !err;
        },
        [&](int c) { return !Commit(*db, c); });
    ASSERT_EQ(run.error, "");
    const int last_ack = run.lastAck;
    auto [state, serr] = ReadState(path);
    ASSERT_TRUE(serr.ok()) << "seed " << seed << " round " << round << ": " << serr.message();
    if (state == -1) state = 0;
    ASSERT_TRUE(state == last_ack || state == last_ack + 1)
        << "seed " << seed << " round " << round << ": file holds commit " << state << ", last acknowledged "
        << last_ack;
    if (state == last_ack + 1) kills_mid_run++;
    next = state + 1;
  }
  std::printf("kills: %d, commits reached: %d, kills that left the unacknowledged commit: %d\n",
              rounds, next - 1, kills_mid_run);
}

}  // namespace
}  // namespace velmoria::kv
