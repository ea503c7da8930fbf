// The model store: records of any Model kind kept in named buckets of one
// store file, each under its identifier, encoded by the record codec.
//
// All operations act on one process-wide store handle that Open sets.
// Errors are values: the store's own texts are "Already found in store" and
// "Not found in store"; validation errors, codec errors and the store file's
// errors ("database not open", "timeout", ...) pass through unchanged.
// Nothing here logs.
//
// Thread safety: Open must finish before any other operation starts and must
// not run beside one. Every other operation may run on any number of threads
// at once: Insert, Update and Delete are each one write transaction (one at
// a time, so the existence check and the write of Insert and Update happen
// together); Get and GetAll are read transactions on the last finished
// commit, and so is CurrentVersion. Close may run while operations are in flight; it waits for the
// running write, and later operations fail with "database not open".
#ifndef VELMORIA_STORE_STORE_H_
#define VELMORIA_STORE_STORE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/model.h"

namespace velmoria::kv {
class FileIO;
class Tx;
}  // namespace velmoria::kv

namespace velmoria::store {

inline constexpr std::string_view kErrAlreadyFound = "Already found in store";
inline constexpr std::string_view kErrNotFound = "Not found in store";
inline constexpr std::string_view kErrNotOpen = "database not open";

// Opens or creates (permissions 0640, reduced by the umask) the store file at
// `path` and makes it the store handle; waits at most 1 s for the file lock
// ("timeout"). On failure the handle is left empty and every operation fails
// with "database not open".
Error Open(const std::string& path);

// Called after each write transaction of Insert, Update and Delete with
// whether it committed and how long it took (for the service's metrics).
// Set once at start-up, before the first write; null (the default) calls
// nothing. The observer must be cheap and must not call into the store.
using CommitObserver = void (*)(bool committed, std::chrono::nanoseconds took);
void SetCommitObserver(CommitObserver observer);

// As Open, with every call on the file (reads, writes, flushes, resizes,
// lock, mapping) made through `io` instead of the POSIX layer. Tests pass a
// layer that fails chosen calls, to see what a failing disk does to the
// operations above and to their callers.
Error OpenWith(const std::string& path, std::shared_ptr<kv::FileIO> io);

// Closes the store handle: waits for a running write, unlocks and closes the
// file. Closing a store that is not open is no error.
Error Close();

// Stores a new record: Validate (on error nothing else happens, no
// transaction is begun), Identifier, then in one write transaction refuses
// an existing key with "Already found in store" or writes the record. Any
// error leaves the file as it was (a bucket created on the way included).
Error Insert(Model& m);

// Replaces a stored record; as Insert, but refuses a missing key with "Not
// found in store".
Error Update(Model& m);

// Removes the record with m's identifier if there is one (an absent key is
// no error; the bucket is created when missing). Validates first.
Error Delete(Model& m);

// ---- Writes beside a record's own, in the same transaction ---------------
//
// A change of a record can take other writes along (a copy of the record it
// replaces, say): they are made by a hook that runs inside the record's own
// write transaction, so the file keeps both or neither. The record's bucket
// and its value bytes are exactly those the plain operations write.

// Raw values of any bucket, inside one transaction of the store. Byte views
// it hands out stay valid until the transaction ends or that key changes.
// A Scope belongs to the thread running the transaction.
class Scope {
 public:
  explicit Scope(kv::Tx& tx) : tx_(tx) {}
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // The value under `key` in `bucket`; nullopt when either is absent.
  Result<std::optional<std::string_view>> Get(std::string_view bucket,
                                              std::string_view key) const;
  // Calls `fn` for the keys of `bucket` at or above `start`, in ascending
  // byte order, until it sets *stop; an error from `fn` ends the walk and is
  // returned. A missing bucket has no keys.
  using ScanFn =
      std::function<Error(std::string_view key, std::string_view value, bool* stop)>;
  Error Scan(std::string_view bucket, std::string_view start, const ScanFn& fn) const;
  // Write transactions only ("tx not writable" otherwise). Put creates the
  // bucket when missing; Delete of an absent key (or bucket) is no error.
  Error Put(std::string_view bucket, std::string_view key, std::string_view value);
  // Where this transaction's commit cuts the pages of `bucket` it splits, as
  // a fraction of the page size (kv::Bucket::SetFillFraction); creates the
  // bucket when missing, as Put does. Write transactions only.
  Error SetFillFraction(std::string_view bucket, double fraction);
  Error Delete(std::string_view bucket, std::string_view key);

 private:
  kv::Tx& tx_;
};

// What a change replaces: the record stored under `id` in `bucket` before
// it, as stored bytes, and whether the change removes it.
struct Replaced {
  std::string_view bucket;
  std::string_view id;
  std::string_view before;
  bool removed = false;
};
// Runs inside the change's write transaction, before the record's own
// write; an error from it discards the whole transaction and is returned.
// Never called when nothing is replaced.
using ReplaceHook = std::function<Error(Scope&, const Replaced&)>;

// As Update and Delete above, calling `onReplace` with the stored record the
// change replaces or removes (Delete of an absent record calls nothing).
Error Update(Model& m, const ReplaceHook& onReplace);
Error Delete(Model& m, const ReplaceHook& onReplace);
// Stores `m` whether or not a record with its identifier is there (after
// Validate and Identifier, as Insert), calling `onReplace` when one was.
Error Put(Model& m, const ReplaceHook& onReplace);


// `found` tells whether a value is stored under `id` in m's bucket; when it
// is, it was decoded into `m` and `error` is the decoding error, if any.
// Callers test `error` first. `id` is used as given.
struct GetResult {
  bool found = false;
  Error error;
};
GetResult Get(std::string_view id, Model& m);

// Which state of the store a read saw: the Open it ran under and the id of
// the last finished commit. Two reads with equal versions saw the same
// records; every successful Insert, Update or Delete and every Open makes a
// new version (a write that fails leaves the version and the records as
// they were).
struct Version {
  uint64_t opened = 0;  // counts the successful Opens of this process
  uint64_t commit = 0;  // the store file's transaction id
  friend bool operator==(const Version&, const Version&) = default;
};

// Runs `fn` in one read transaction on the last finished commit (its error
// comes back unchanged; "database not open" when the store is closed).
// `at`, when given, receives the version read (see CurrentVersion).
// REQUIRES: no store operation is called from inside `fn`.
Error View(const std::function<Error(const Scope&)>& fn, Version* at = nullptr);

// The version a read begun now would see; fails as a read would ("database
// not open", ...).
Result<Version> CurrentVersion();

// Every record of tpe's bucket in ascending byte order of their keys, each
// decoded into a new record of tpe's concrete kind (tpe itself is only read),
// and the version they were read at. On a decoding error `models` holds the
// records before the failing one.
struct GetAllResult {
  std::vector<std::shared_ptr<Model>> models;
  Version version;
  Error error;
};
GetAllResult GetAll(const Model& tpe);

// The record's stored bytes (definition and value), from a new encoder.
Result<std::string> encodeModel(const Model& m);
// Fills `m` from stored bytes with a new decoder; bytes after the first value
// are not read.
Error decodeModel(std::string_view data, Model& m);

}  // namespace velmoria::store

#endif  // VELMORIA_STORE_STORE_H_
