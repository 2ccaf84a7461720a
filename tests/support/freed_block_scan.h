// Searches every block freed through operator delete, while a scan is alive,
// for pieces of a watched secret. A test binary that uses it adds
// support/freed_block_scan.cc to its own sources: that file replaces the
// global operator new and delete for the whole binary. Every block operator
// new hands out is filled first, so a piece found in a freed block was written
// there while it was held, not left by the block's earlier owner.
#pragma once

#include <cstddef>
#include <string_view>

namespace ostrelan::test {

class FreedBlockScan {
 public:
  // Any `window` consecutive bytes of `secret` in a freed block count: a
  // buffer that grew frees a block holding only a prefix. `secret` must
  // outlive the scan. One scan at a time.
  explicit FreedBlockScan(std::string_view secret, std::size_t window = 8);
  ~FreedBlockScan();
  FreedBlockScan(const FreedBlockScan&) = delete;
  FreedBlockScan& operator=(const FreedBlockScan&) = delete;

  // Freed blocks that held a piece of the secret so far.
  int found() const;
};

}  // namespace ostrelan::test
