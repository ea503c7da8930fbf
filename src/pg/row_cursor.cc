#include "pg/row_cursor.h"

#include <libpq-fe.h>

#include <string>
#include <utility>

#include "pg/conn.h"

namespace velmoria::pg {

RowCursor::RowCursor(Lease lease, const StreamOptions& opts)
    : lease_(std::move(lease)),
      row_limit_(opts.row_limit),
      byte_budget_(opts.byte_budget),
      cancel_(opts.cancel),
      row_(nullptr, lease_.conn()->TimeZone()) {}

boost::asio::awaitable<bool> RowCursor::Next() {
  for (;;) {
    Step s = TryNext();
    if (s != Step::kWait) co_return s == Step::kRow;
    co_await Wait();
  }
}

boost::asio::awaitable<void> RowCursor::Wait() {
  if (!lease_.conn() || wait_error_) co_return;
  if (Error err = co_await lease_.conn()->WaitResult()) wait_error_ = std::move(err);
}

RowCursor::Step RowCursor::end(Error err) {
  error_ = std::move(err);
  lease_.GiveBack();
  return Step::kEnd;
}

RowCursor::Step RowCursor::TryNext() {
  // The rest of a whole result, whose connection is back in the pool.
  if (index_ + 1 < held_) {
    ++index_;
    ++rows_;
    return Step::kRow;
  }
  Conn* conn = lease_.conn();
  if (conn == nullptr) return Step::kEnd;
  Result<PGresult*> r;
  if (wait_error_) {
    r.error = std::exchange(wait_error_, Error());
  } else if (!conn->ResultReady()) {
    return Step::kWait;
  } else {
    r = conn->TakeResult();
  }
  if (r.error) {
    if (cancel_ && cancel_->Fired()) return end(Error::New(std::string(kCancelledMessage)));
    if (conn->OverWireLimit()) return end(tooLarge());
    return end(std::move(r.error));
  }
  if (r.value == nullptr) {  // the query ended without a result (empty text)
    row_.Reset(nullptr);
    return end();
  }
  if (PQresultStatus(r.value) == PGRES_SINGLE_TUPLE) {
    // Past the limit: the connection's reset cancels the rest.
    if (row_limit_ > 0 && rows_ >= row_limit_) {
      PQclear(r.value);
      return end();
    }
    row_.Reset(r.value);
    bytes_ += row_.RowBytes();
    if (byte_budget_ > 0 && bytes_ > byte_budget_) {
      row_.Reset(nullptr);
      return end(tooLarge());
    }
    ++rows_;
    return Step::kRow;
  }
  // The end of the first result; whatever follows is left to the reset.
  const bool whole = conn->StreamsWhole();
  conn->EndFirstResult();
  row_.Reset(r.value);
  end();
  if (!whole) return Step::kEnd;
  // A whole result: held to the budget, then handed over row by row with
  // its connection already back in the pool.
  int n = row_.RowCount();
  if (row_limit_ > 0 && n > row_limit_) n = static_cast<int>(row_limit_);
  bytes_ = row_.TextBytes(n);
  if (byte_budget_ > 0 && bytes_ > byte_budget_) {
    row_.Reset(nullptr);
    error_ = tooLarge();
    return Step::kEnd;
  }
  if (n == 0) return Step::kEnd;
  held_ = n;
  index_ = 0;
  rows_ = 1;
  return Step::kRow;
}

void RowCursor::Abandon() {
  held_ = 0;
  lease_.Discard();    // closes the connection, keeping its place
  lease_.GiveBack();   // which goes to the next query
}

Error RowCursor::tooLarge() const {
  return Error::New(std::string(kTooLargePrefix) + std::to_string(byte_budget_) + " bytes");
}

}  // namespace velmoria::pg
