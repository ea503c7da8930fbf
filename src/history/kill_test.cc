// Real crashes during report changes: a child process updates, deletes and
// re-creates reports through the catalogue in a loop, acknowledging each
// change, and is killed with SIGKILL at random moments. After each kill the
// store must hold exactly the state after the last acknowledged change or
// the one after it: the reports and every kept version (numbers, fields,
// who) as a model of the same changes says, so every acknowledged change
// has its version and no version exists without its change. KILL_ROUNDS
// sets the number of kills (60 by default), KILL_SEED the kill moments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <random>
#include <string>

#include "history/read.h"
#include "report/catalogue.h"
#include "report/report.h"
#include "store/file/testing/kill_run.h"
#include "store/file/testing/temp_dir.h"
#include "store/store.h"

namespace velmoria::history {
namespace {

constexpr int kReports = 3;

std::string nameOf(int c) { return "report " + std::to_string(c % kReports); }
// Queries of varying length, so that pages split and the file grows.
std::string queryOf(int c) {
  std::string q = "select " + std::to_string(c);
  q.resize(q.size() + static_cast<size_t>((c * 577) % 3000), ' ');
  return q;
}
std::string whoOf(int c) { return "w" + std::to_string(c); }
// Change c of a present report: every fourth round of a report deletes it.
bool deletes(int c) { return (c / kReports) % 4 == 3; }

// The state after a number of changes, computed without the store.
struct Model {
  struct Kept {
    uint64_t number;
    std::string query, by, change;
  };
  std::map<std::string, std::string> current;  // name -> query
  std::map<std::string, std::deque<Kept>> versions;
  std::map<std::string, uint64_t> last;  // name -> last version number

  void apply(int c) {
    const std::string name = nameOf(c);
    auto it = current.find(name);
    if (it == current.end()) {
      current[name] = queryOf(c);
      return;
    }
    auto& kept = versions[name];
    kept.push_back({++last[name], it->second, whoOf(c), deletes(c) ? "delete" : "update"});
    if (kept.size() > kKeptVersions) kept.pop_front();
    if (deletes(c)) {
      current.erase(it);
    } else {
      it->second = queryOf(c);
    }
  }
};

// One change as the service makes it.
Error change(int c) {
  report::Report r;
  r.Name = nameOf(c);
  r.Type = "table";
  const std::string id = report::Report{r}.Identifier();
  auto [found, err] = report::GetReportById(id);
  if (err) return err;
  if (found == nullptr) {
    r.Query = queryOf(c);
    return r.Insert();
  }
  if (deletes(c)) return found->Delete(whoOf(c));
  found->Query = queryOf(c);
  return found->Update(whoOf(c));
}

// Compares the store with the model; an empty text when they agree.
std::string differences(const Model& m) {
  std::string out;
  for (int k = 0; k < kReports; ++k) {
    report::Report r;
    r.Name = nameOf(k);
    const std::string id = r.Identifier();
    auto [h, err] = GetHistory(id);
    if (err) return err.message();
    auto cur = m.current.find(r.Name);
    if (cur == m.current.end() ? h.current.has_value()
                               : (!h.current || h.current->Query != cur->second)) {
      out += r.Name + ": current report differs; ";
    }
    std::deque<Model::Kept> want;
    if (auto v = m.versions.find(r.Name); v != m.versions.end()) want = v->second;
    if (want.size() != h.versions.size()) {
      out += r.Name + ": " + std::to_string(h.versions.size()) + " versions, want " +
             std::to_string(want.size()) + "; ";
      continue;
    }
    for (size_t i = 0; i < want.size(); ++i) {
      const Model::Kept& w = want[want.size() - 1 - i];
      const NumberedVersion& got = h.versions[i];
      if (got.number != w.number || got.version.Query != w.query || got.version.By != w.by ||
          got.version.Change != w.change || got.version.Name != r.Name) {
        out += r.Name + ": version " + std::to_string(got.number) + " differs; ";
      }
    }
  }
  return out;
}

TEST(HistoryKill, SigkillDuringChangesKeepsEachChangeWithItsVersion) {
  const int rounds = std::getenv("KILL_ROUNDS") ? std::atoi(std::getenv("KILL_ROUNDS")) : 60;
  kv::testing::TempDir dir;
  const std::string path = dir.File("history.db");
  const uint64_t seed = std::getenv("KILL_SEED")
                            ? std::strtoull(std::getenv("KILL_SEED"), nullptr, 10)
                            : std::random_device{}();
  std::printf("history kill test seed: %llu\n", static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  Model done;    // the state after change `next - 1`
  int next = 1;  // the first change the next child makes
  int midRun = 0;
  for (int round = 0; round < rounds; ++round) {
    const kv::testing::KillRun run = kv::testing::RunUntilKilled(
        next, static_cast<useconds_t>(rng() % 30000), [&] { return !store::Open(path); },
        [&](int c) { return !change(c); });
    ASSERT_EQ(run.error, "");
    const int lastAck = run.lastAck;
    for (int c = next; c <= lastAck; ++c) done.apply(c);
    Model ahead = done;
    ahead.apply(lastAck + 1);

    ASSERT_TRUE(store::Open(path).ok());
    const std::string atAck = differences(done);
    const std::string atNext = atAck.empty() ? std::string() : differences(ahead);
    ASSERT_TRUE(store::Close().ok());
    ASSERT_TRUE(atAck.empty() || atNext.empty())
        << "seed " << seed << " round " << round << ", last acknowledged change " << lastAck
        << ": " << atAck << " / with the next change: " << atNext;
    if (atAck.empty()) {
      next = lastAck + 1;
    } else {
      done = ahead;
      next = lastAck + 2;
      ++midRun;
    }
  }
  std::printf("kills: %d, changes reached: %d, kills that left the unacknowledged change: %d\n",
              rounds, next - 1, midRun);
  EXPECT_GT(next, 3 * static_cast<int>(kKeptVersions)) << "too few changes to reach the limit";
}

}  // namespace
}  // namespace velmoria::history
