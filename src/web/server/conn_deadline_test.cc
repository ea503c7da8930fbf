#include "web/server/conn_deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace velmoria::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Connections whose deadlines wait in one IdleList; their sockets are never
// opened (an expiry's cancel on them does nothing).
struct Idlers {
  explicit Idlers(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      socks.push_back(std::make_unique<tcp::socket>(io));
      conns.push_back(std::make_shared<ConnDeadline>(*socks.back()));
    }
  }
  // Enters conns[i] from a thread of its own, so that entries land in
  // several shards of the list.
  void enterFromAnotherThread(size_t i) {
    std::thread([&] { conns[i]->EnterIdle(&idle); }).join();
  }
  asio::io_context io;
  IdleList idle;
  std::vector<std::unique_ptr<tcp::socket>> socks;
  std::vector<std::shared_ptr<ConnDeadline>> conns;
};

TEST(IdleList, TheOldestGoFirstOverAllShardsAndLeftOnesStay) {
  Idlers t(5);
  for (size_t i = 0; i < 5; ++i) t.enterFromAnotherThread(i);
  EXPECT_EQ(t.idle.Size(), 5u);
  t.conns[1]->LeaveIdle();  // a request came in: no longer waiting
  EXPECT_EQ(t.idle.Size(), 4u);

  EXPECT_EQ(t.idle.CloseOldest(2), 2u);
  EXPECT_EQ(t.idle.Size(), 2u);
  t.io.poll();  // the connections are told on their executors
  std::vector<bool> expired;
  for (auto& c : t.conns) expired.push_back(c->Expired());
  EXPECT_EQ(expired, (std::vector<bool>{true, false, true, false, false}));

  // Leaving again, or after being taken, changes nothing.
  t.conns[0]->LeaveIdle();
  t.conns[1]->LeaveIdle();
  EXPECT_EQ(t.idle.Size(), 2u);
  EXPECT_EQ(t.idle.CloseOldest(5), 2u);
  EXPECT_EQ(t.idle.Size(), 0u);
  EXPECT_EQ(t.idle.CloseOldest(1), 0u);
  t.io.restart();
  t.io.poll();
  EXPECT_TRUE(t.conns[3]->Expired());
  EXPECT_TRUE(t.conns[4]->Expired());
}

TEST(IdleList, AConnectionDestroyedWhileWaitingLeavesTheList) {
  Idlers t(3);
  for (size_t i = 0; i < 3; ++i) t.enterFromAnotherThread(i);
  t.conns[1]->Close();
  t.conns[0].reset();  // never closed by its session
  EXPECT_EQ(t.idle.Size(), 1u);
  EXPECT_EQ(t.idle.CloseOldest(3), 1u);
  t.io.poll();
  EXPECT_TRUE(t.conns[2]->Expired());
  EXPECT_FALSE(t.conns[1]->Expired());
}

// Threads enter and leave the list around their "requests" while another
// closes the oldest; every connection is accounted for at the end (run
// under ThreadSanitizer too).
TEST(IdleList, ConcurrentEntriesAndClosings) {
  constexpr size_t kThreads = 4, kPerThread = 32, kRounds = 2000;
  Idlers t(kThreads * kPerThread);
  std::atomic<bool> stop{false};
  std::atomic<size_t> told{0};
  std::thread closer([&] {
    while (!stop.load()) told += t.idle.CloseOldest(3);
  });
  std::vector<std::thread> owners;
  for (size_t th = 0; th < kThreads; ++th) {
    owners.emplace_back([&, th] {
      for (size_t r = 0; r < kRounds; ++r) {
        ConnDeadline& c = *t.conns[th * kPerThread + r % kPerThread];
        c.EnterIdle(&t.idle);
        if (r % 3 != 0) c.LeaveIdle();
      }
    });
  }
  for (auto& o : owners) o.join();
  stop = true;
  closer.join();
  const size_t left = t.idle.Size();
  EXPECT_LE(left, kThreads * kPerThread);
  EXPECT_EQ(t.idle.CloseOldest(kThreads * kPerThread), left);
  EXPECT_EQ(t.idle.Size(), 0u);
  EXPECT_GT(told.load() + left, 0u);
}

}  // namespace
}  // namespace velmoria::web
