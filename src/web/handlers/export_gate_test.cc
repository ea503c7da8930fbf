#include "web/handlers/export_gate.h"

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace velmoria::web {
namespace {

namespace asio = boost::asio;

// Exports entering a gate of two on one context (polled: a waiting export
// is work the context keeps): the third waits for a
// place, and one whose client goes while it waits leaves the line without
// taking a place.
TEST(ExportGate, TwoAtOnceTheRestWaitInLineAndLeaveWhenGone) {
  asio::io_context io;
  ExportGate gate(2);
  struct Entry {
    std::shared_ptr<CancelToken> gone = std::make_shared<CancelToken>();
    std::optional<ExportGate::Pass> pass;
    bool done = false;
  };
  std::vector<std::unique_ptr<Entry>> entries;
  auto enter = [&](Entry* e) {
    asio::co_spawn(io, [&gate, e]() -> asio::awaitable<void> {
      ExportGate::Pass p = co_await gate.Enter(e->gone);
      e->done = true;
      if (p) e->pass.emplace(std::move(p));
    }, asio::detached);
  };
  for (int i = 0; i < 5; ++i) entries.push_back(std::make_unique<Entry>());
  for (auto& e : entries) enter(e.get());
  io.poll();
  io.restart();
  EXPECT_TRUE(entries[0]->pass && entries[1]->pass);
  EXPECT_FALSE(entries[2]->done || entries[3]->done || entries[4]->done);
  EXPECT_EQ(gate.Running(), 2);
  EXPECT_EQ(gate.Waiting(), 3);

  // The third's client goes: it leaves the line with no place.
  entries[2]->gone->Fire();
  io.poll();
  io.restart();
  EXPECT_TRUE(entries[2]->done);
  EXPECT_FALSE(entries[2]->pass);
  EXPECT_EQ(gate.Waiting(), 2);

  // A place given back goes to the next in line, first come first served.
  entries[0]->pass.reset();
  io.poll();
  io.restart();
  EXPECT_TRUE(entries[3]->pass);
  EXPECT_FALSE(entries[4]->done);
  EXPECT_EQ(gate.Running(), 2);

  // Gone before entering: no place, no wait.
  auto late = std::make_unique<Entry>();
  late->gone->Fire();
  enter(late.get());
  io.poll();
  io.restart();
  EXPECT_TRUE(late->done);
  EXPECT_FALSE(late->pass);

  entries[1]->pass.reset();
  entries[3]->pass.reset();
  io.poll();
  EXPECT_TRUE(entries[4]->pass);
  entries[4]->pass.reset();
  EXPECT_EQ(gate.Running(), 0);
  EXPECT_EQ(gate.Waiting(), 0);
}

}  // namespace
}  // namespace velmoria::web
