/*
 * Turns operations on records into transactions of the store file held in one process-wide handle.
 * Changes to a record go through `write` or `remove`, which run inside `update` so that the commit
 * observer sees the outcome; reads go through `view`. Both paths take the handle from `current`
 * and fail with "database not open" while it is null, so Open has to succeed first. `Scope` gives
 * hooks and View callers raw access to other buckets within the transaction already running. An
 * error returned from a transaction's function is how a refusal or a failed step discards what
 * that function changed.
 */
#include "store/store.h"

#include <atomic>
#include <chrono>
#include <functional>

#include "store/file/db.h"

namespace velmoria::store {
namespace {

// The process-wide store handle. Written by Open before serving starts and
// only read afterwards; Close closes the file but keeps the object, so that
// operations running beside Close see "database not open" instead of a freed
// handle.
std::unique_ptr<kv::DB>& handle() {
  // A function-local static is built on first use, so the handle does not depend on the order in
  // which other files' globals are initialised.
  static std::unique_ptr<kv::DB> db;
  return db;
}

// Null before the first Open and after a failed one, but not after Close: a closed store is
// reported by the DB object itself.
kv::DB* current() { return handle().get(); }

Error notOpen() { return Error::New(std::string(kErrNotOpen)); }

// Successful Opens so far; written by Open only, which runs alone.
std::atomic<uint64_t> opens{0};

// Relaxed ordering is enough for this pointer because it names a plain function and publishes no
// other data.
std::atomic<CommitObserver> commitObserver{nullptr};

// Runs `fn` as one write transaction and tells the commit observer how it
// went.
Error update(kv::DB* db, const std::function<Error(kv::Tx&)>& fn) {
  // Loaded once, so the null test and the call below use the same pointer even if the observer is
  // changed during the transaction.
  CommitObserver observe = commitObserver.load(std::memory_order_relaxed);
  if (observe == nullptr) return db->Update(fn);
  const auto start = std::chrono::steady_clock::now();
  Error err = db->Update(fn);
  observe(err.ok(), std::chrono::steady_clock::now() - start);
  return err;
}

// A read transaction on the store handle, or "database not open".
Error view(const std::function<Error(kv::Tx&)>& fn) {
  kv::DB* db = current();
  if (db == nullptr) return notOpen();
  return db->View(fn);
}

// Which state of the key a write refuses.
enum class Need { kAbsent, kPresent, kEither };

// Insert, Update and Put differ only in which state of the key they refuse;
// `onReplace`, when set, sees the record a write replaces.
Error write(Model& m, Need need, const ReplaceHook* onReplace) {
  if (Error e = m.Validate()) return e;
  // Taken before encoding because Identifier may store the key in the record, and the encoded
  // bytes must include it.
  const std::string id = m.Identifier();
  kv::DB* db = current();
  if (db == nullptr) return notOpen();
  return update(db, [&](kv::Tx& tx) -> Error {
    // Runs for an Update too: on a missing bucket it creates one, finds no record and returns "Not
    // found in store", which discards the new bucket again.
    auto [bucket, err] = tx.CreateBucketIfNotExists(m.Bucket());
    if (err) return err;
    auto [existing, findErr] = bucket->Find(id);
    if (findErr) return findErr;
    if (need == Need::kPresent && !existing.has_value()) {
      return Error::New(std::string(kErrNotFound));
    }
    if (need == Need::kAbsent && existing.has_value()) {
      return Error::New(std::string(kErrAlreadyFound));
    }
    // Encoded before the hook runs, so a record that cannot be encoded never reaches `onReplace`.
    auto [value, encErr] = encodeModel(m);
    if (encErr) return encErr;
    // The last test skips an empty std::function, which would throw if called.
    if (existing.has_value() && onReplace != nullptr && *onReplace) {
      Scope scope(tx);
      // The hook must come before Put: `*existing` is a view of the stored bytes, valid only until
      // this key changes.
      if (Error e = (*onReplace)(scope, Replaced{m.Bucket(), id, *existing, false})) return e;
    }
    return bucket->Put(id, value);
  });
}

Error remove(Model& m, const ReplaceHook* onReplace) {
  if (Error e = m.Validate()) return e;
  kv::DB* db = current();
  if (db == nullptr) return notOpen();
  return update(db, [&](kv::Tx& tx) -> Error {
    auto [bucket, err] = tx.CreateBucketIfNotExists(m.Bucket());
    if (err) return err;
    const std::string id = m.Identifier();
    // The old value is looked up only for a hook; without one, Delete needs no knowledge of
    // whether the key exists.
    if (onReplace != nullptr && *onReplace) {
      auto [existing, findErr] = bucket->Find(id);
      if (findErr) return findErr;
      if (existing.has_value()) {
        Scope scope(tx);
        if (Error e = (*onReplace)(scope, Replaced{m.Bucket(), id, *existing, true})) return e;
      }
    }
    return bucket->Delete(id);
  });
}

}  // namespace

Error Open(const std::string& path) { return OpenWith(path, nullptr); }

Error OpenWith(const std::string& path, std::shared_ptr<kv::FileIO> io) {
  kv::Options opts;
  opts.mode = 0640;
  opts.io = std::move(io);
  opts.lock_timeout = std::chrono::milliseconds(1000);
  auto [db, err] = kv::DB::Open(path, opts);
  // Replaces the previous handle whether or not the open succeeded, which destroys the old DB
  // object; a pointer from `current` held across this would dangle.
  handle() = err ? nullptr : std::move(db);
  // Tells apart equal transaction ids from different opens: commit 7 under the first Open is {1,
  // 7}, under the second {2, 7}. Counting starts at 1, so a default Version matches no state read.
  if (!err) opens.fetch_add(1, std::memory_order_relaxed);
  return err;
}

void SetCommitObserver(CommitObserver observer) {
  commitObserver.store(observer, std::memory_order_relaxed);
}

Error Close() {
  kv::DB* db = current();
  if (db == nullptr) return {};
  return db->Close();
}

Error Insert(Model& m) { return write(m, Need::kAbsent, nullptr); }

Error Update(Model& m) { return write(m, Need::kPresent, nullptr); }

Error Delete(Model& m) { return remove(m, nullptr); }

Error Update(Model& m, const ReplaceHook& onReplace) {
  return write(m, Need::kPresent, &onReplace);
}

Error Delete(Model& m, const ReplaceHook& onReplace) { return remove(m, &onReplace); }

Error Put(Model& m, const ReplaceHook& onReplace) {
  return write(m, Need::kEither, &onReplace);
}

Error View(const std::function<Error(const Scope&)>& fn, Version* at) {
  return view([&](kv::Tx& tx) -> Error {
    // Set before `fn` runs, so the caller has the version even when `fn` fails; if no transaction
    // could begin, `*at` is left untouched.
    if (at != nullptr) *at = {opens.load(std::memory_order_relaxed), tx.id()};
    const Scope scope(tx);
    return fn(scope);
  });
}

Result<std::optional<std::string_view>> Scope::Get(std::string_view bucket,
                                                   std::string_view key) const {
  auto [b, err] = tx_.FindBucket(bucket);
  if (err) return {std::nullopt, err};
  if (b == nullptr) return {std::nullopt, {}};
  return b->Find(key);
}

Error Scope::Scan(std::string_view bucket, std::string_view start, const ScanFn& fn) const {
  auto [b, err] = tx_.FindBucket(bucket);
  if (err) return err;
  if (b == nullptr) return {};
  return b->ForEachFrom(start, fn);
}

Error Scope::Put(std::string_view bucket, std::string_view key, std::string_view value) {
  auto [b, err] = tx_.CreateBucketIfNotExists(bucket);
  if (err) return err;
  return b->Put(key, value);
}

Error Scope::SetFillFraction(std::string_view bucket, double fraction) {
  if (!tx_.writable()) return Error::New("tx not writable");
  auto [b, err] = tx_.CreateBucketIfNotExists(bucket);
  if (err) return err;
  b->SetFillFraction(fraction);
  return Error();
}

Error Scope::Delete(std::string_view bucket, std::string_view key) {
  // Checked first because FindBucket only reads: without this, deleting from a missing bucket in a
  // read transaction would report success.
  if (!tx_.writable()) return Error::New("tx not writable");
  auto [b, err] = tx_.FindBucket(bucket);
  if (err) return err;
  if (b == nullptr) return {};
  return b->Delete(key);
}

GetResult Get(std::string_view id, Model& m) {
  GetResult r;
  r.error = view([&](kv::Tx& tx) -> Error {
    auto [bucket, err] = tx.FindBucket(m.Bucket());
    if (err) return err;
    if (bucket == nullptr) return {};
    auto [value, findErr] = bucket->Find(id);
    if (findErr) return findErr;
    if (!value) return {};
    // Set before decoding, so a record that cannot be decoded is reported as found with an error,
    // not as absent.
    r.found = true;
    return decodeModel(*value, m);
  });
  return r;
}

Result<Version> CurrentVersion() {
  Result<Version> r;
  // The last commit's id is published without a lock; only when reads
  // would fail is a read transaction begun, for its error.
  if (kv::DB* db = current(); db != nullptr) {
    uint64_t txid = 0;
    if (db->LastCommit(&txid)) {
      r.value = {opens.load(std::memory_order_relaxed), txid};
      return r;
    }
  }
  r.error = view([&](kv::Tx& tx) -> Error {
    r.value = {opens.load(std::memory_order_relaxed), tx.id()};
    return {};
  });
  return r;
}

GetAllResult GetAll(const Model& tpe) {
  GetAllResult r;
  r.error = view([&](kv::Tx& tx) -> Error {
    // Read from the same transaction as the records, so a commit finishing meanwhile cannot make
    // the two disagree.
    r.version = {opens.load(std::memory_order_relaxed), tx.id()};
    auto [bucket, err] = tx.FindBucket(tpe.Bucket());
    if (err) return err;
    if (bucket == nullptr) return {};
    return bucket->ForEach(
        [&](std::string_view, std::string_view value) -> Error {
          std::shared_ptr<Model> rec = tpe.newEmpty();
          // Returning here ends the walk before the half-decoded record is added.
          if (Error e = decodeModel(value, *rec)) return e;
          r.models.push_back(std::move(rec));
          return {};
        });
  });
  return r;
}

Result<std::string> encodeModel(const Model& m) {
  Result<std::string> r;
  r.error = m.encodeTo(&r.value);
  if (r.error) r.value.clear();
  return r;
}

Error decodeModel(std::string_view data, Model& m) {
  return m.decodeFrom(data);
}

}  // namespace velmoria::store
