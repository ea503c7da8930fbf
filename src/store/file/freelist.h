// The free page list of a store: ids free for allocation, and ids freed by
// recent write transactions that are held back while a reader may still
// reach them.
//
// Thread safety: none; the store touches it only from its one writer.
#ifndef VELMORIA_STORE_FILE_FREELIST_H_
#define VELMORIA_STORE_FILE_FREELIST_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "base/error.h"

namespace velmoria::kv {

class Freelist {
 public:
  // Replaces the contents with `ids` (ascending, distinct), nothing held back.
  void Reset(std::vector<uint64_t> ids);

  // Makes the pages freed by every transaction with id below `min_reader`
  // free for allocation.
  void Release(uint64_t min_reader);

  // Holds back `count` slots starting at `first`, freed by transaction `txid`.
  void Free(uint64_t txid, uint64_t first, uint64_t count);

  // Takes the first run of `n` consecutive free ids; returns 0 when there is
  // none (0 is never a free id).
  uint64_t Allocate(size_t n);

  // Number of free plus held-back ids.
  size_t Count() const;

  // Free and held-back ids merged in ascending order. Fails when an id is
  // listed twice (a page freed twice would later be handed out twice).
  Result<std::vector<uint64_t>> AllIds() const;

  const std::vector<uint64_t>& free_ids() const { return free_; }

 private:
  std::vector<uint64_t> free_;                          // ascending
  std::map<uint64_t, std::vector<uint64_t>> pending_;  // txid -> ids
};

// Reads the ids of a freelist page: `data` points at its header and `size`
// bytes are readable. Ids must be ascending, distinct, at least 2 and below
// `hwm`; anything else is a corrupt page.
Result<std::vector<uint64_t>> ReadFreelistPage(const uint8_t* data, uint64_t size,
                                               uint64_t id, uint64_t hwm);

// Size in bytes of a freelist page body holding `n` ids (with the long
// count word when n >= 0xFFFF), header included.
uint64_t FreelistPageBytes(uint64_t n);

// Writes a freelist page with header id `id` and `overflow` into `page`
// (which must hold FreelistPageBytes(ids.size()) bytes).
void WriteFreelistPage(const std::vector<uint64_t>& ids, uint64_t id, uint32_t overflow,
                       uint8_t* page);

}  // namespace velmoria::kv

#endif  // VELMORIA_STORE_FILE_FREELIST_H_
