/*
 * Walks one snapshot from its meta record and gives each page slot below the high-water mark at
 * most one owner, checking node contents on the way. The fixed pages and the free ids are claimed
 * first, then a recursive descent from the top-level root claims tree pages; a slot claimed twice
 * ends the run with an error. Nested buckets re-enter the same descent, so all of them share one
 * owner table. The entry points at the end differ in whether a slot left without an owner is an
 * error.
 */
#include "store/file/check.h"

#include <optional>
#include <vector>

#include "base/format.h"
#include "store/file/freelist.h"

namespace velmoria::kv {

class Checker {
 public:
  Checker(const Tx& tx, bool unowned_allowed) : tx_(tx), unowned_allowed_(unowned_allowed) {}

  Error Run() {
    const Meta& m = tx_.meta_;
    if (tx_.writable_) return Error::New("check needs a read-only transaction");
    // Whole pages in the mapping. Bounding the mark by this keeps a damaged value from sizing the
    // owner table.
    const uint64_t slots = tx_.db_->map_size_ / m.page_size;
    if (m.hwm > slots) {
      return Corrupt(Format("high-water mark %d lies beyond the end of the file", m.hwm));
    }
    owner_.assign(m.hwm, kNone);
    if (Error err = claim(0, 0, kMeta)) return err;
    if (Error err = claim(1, 0, kMeta)) return err;

    uint64_t span = 0;
    auto [fp, ferr] = tx_.pageData(m.freelist, &span);
    if (ferr) return ferr;
    if (Error err = claim(m.freelist, Load32(fp + 12), kFreelist)) return err;
    auto [ids, ierr] = ReadFreelistPage(fp, span, m.freelist, m.hwm);
    if (ierr) return ierr;
    // An id listed twice fails here too, as "both free and free".
    for (uint64_t id : ids) {
      if (Error err = claim(id, 0, kFree)) return err;
    }

    if (Error err = tree(m.root, std::nullopt, std::nullopt, 0)) return err;

    if (unowned_allowed_) return Error();
    for (uint64_t id = 0; id < owner_.size(); id++) {
      if (owner_[id] == kNone) return Corrupt(Format("page %d is neither in use nor free", id));
    }
    return Error();
  }

 private:
  enum Owner : uint8_t { kNone, kMeta, kFreelist, kFree, kTree };

  static const char* name(Owner o) {
    switch (o) {
      case kMeta: return "a meta page";
      case kFreelist: return "the freelist page";
      case kFree: return "free";
      case kTree: return "in the tree";
      default: return "unused";
    }
  }

  // Takes slots id to id + overflow inclusive. Testing id first keeps the subtraction from
  // wrapping: with 10 slots, id 8 may have overflow 1 (slots 8 and 9), but 2 is refused.
  Error claim(uint64_t id, uint32_t overflow, Owner who) {
    if (id >= owner_.size() || overflow >= owner_.size() - id) {
      return Corrupt(Format("page %d lies at or above the high-water mark", id));
    }
    for (uint64_t s = id; s <= id + overflow; s++) {
      if (owner_[s] != kNone) {
        return Corrupt(Format("page %d is both %s and %s", s, name(static_cast<Owner>(owner_[s])), name(who)));
      }
      owner_[s] = who;
    }
    return Error();
  }

  // The low bound is inclusive, the high one exclusive; an absent bound leaves that side open.
  static Error checkRange(uint64_t page, std::string_view k,
                          const std::optional<std::string_view>& lo,
                          const std::optional<std::string_view>& hi) {
    if ((lo && k < *lo) || (hi && k >= *hi)) {
      return Corrupt(Format("page %d: key outside the range its parent gives", page));
    }
    return Error();
  }

  Error elements(const PageView& v, const std::optional<std::string_view>& lo,
                 const std::optional<std::string_view>& hi, int depth) {
    if (v.Count() > kMaxElements) return Corrupt(Format("page %d: too many elements", v.id));
    std::string_view prev;
    for (size_t i = 0; i < v.Count(); i++) {
      std::string_view k;
      if (Error err = ReadKey(v, i, &k)) return err;
      if (k.empty() || k.size() > kMaxKeySize) return Corrupt(Format("page %d: bad key size", v.id));
      if (i > 0 && k <= prev) return Corrupt(Format("page %d: keys out of order", v.id));
      if (Error err = checkRange(v.id, k, lo, hi)) return err;
      prev = k;
      if (v.IsLeaf()) {
        LeafElement e;
        if (Error err = ReadLeafElement(v, i, &e)) return err;
        if (e.flags & ~kBucketElement) return Corrupt(Format("page %d: bad element flags", v.id));
        if (e.flags & kBucketElement) {
          if (Error err = bucket(e.value, depth + 1)) return err;
        }
      } else {
        BranchElement e;
        if (Error err = ReadBranchElement(v, i, &e)) return err;
        // A child's keys end before the next separator; the last child inherits this node's own
        // bound. With separators "c" and "m" and hi "t", the children cover "c" up to "m" and "m"
        // up to "t".
        std::optional<std::string_view> next_hi = hi;
        if (i + 1 < v.Count()) {
          std::string_view nk;
          if (Error err = ReadKey(v, i + 1, &nk)) return err;
          next_hi = nk;
        }
        if (Error err = tree(e.child, k, next_hi, depth + 1)) return err;
      }
    }
    return Error();
  }

  // The page is claimed before its elements are followed, so a child link back to an ancestor
  // fails as a second claim instead of looping.
  Error tree(uint64_t id, const std::optional<std::string_view>& lo,
             const std::optional<std::string_view>& hi, int depth) {
    if (depth > kMaxTreeDepth) return Corrupt("tree too deep");
    auto [v, err] = tx_.nodePage(id);
    if (err) return err;
    if (Error cerr = claim(id, v.header.overflow, kTree)) return cerr;
    return elements(v, lo, hi, depth);
  }

  // Key bounds start afresh because a nested bucket has its own key space, but depth carries on,
  // so the limit covers trees and nesting together. Root 0 means the node sits inside the value;
  // it claims no slot, as its bytes belong to the enclosing leaf.
  Error bucket(std::string_view value, int depth) {
    if (depth > kMaxTreeDepth) return Corrupt("buckets nested too deep");
    auto [bv, err] = DecodeBucketValue(value);
    if (err) return err;
    if (bv.root != 0) return tree(bv.root, std::nullopt, std::nullopt, depth);
    auto [v, verr] = MakeNodeView(reinterpret_cast<const uint8_t*>(bv.inline_page.data()),
                                  bv.inline_page.size(), 0);
    if (verr) return verr;
    if (!v.IsLeaf()) return Corrupt("inline bucket is not a leaf");
    return elements(v, std::nullopt, std::nullopt, depth);
  }

  const Tx& tx_;
  const bool unowned_allowed_;
  // Indexed by page id, holding Owner values; its size is the high-water mark.
  std::vector<uint8_t> owner_;
};

Error CheckTx(const Tx& tx) { return Checker(tx, /*unowned_allowed=*/false).Run(); }

Error CheckPageOwners(const Tx& tx) { return Checker(tx, /*unowned_allowed=*/true).Run(); }

Error CheckFile(const std::string& path, const Options& opts) {
  auto [db, err] = DB::Open(path, opts);
  if (err) return err;
  Error cerr = db->View([](Tx& tx) { return CheckTx(tx); });
  // Closes even after a failed check, whose error then takes precedence over one from closing.
  Error closeErr = db->Close();
  return cerr ? cerr : closeErr;
}

}  // namespace velmoria::kv
