// A growable text for output of any size, such as the answer of a print-mode program. Appended
// bytes go into blocks that never move; Take joins them once into a string of exactly the text's
// size and hands each block back to the system as soon as it is copied. So the text is never
// held twice over, as a string grown by doubling is while it grows (old and new copy at once),
// and as a trimmed copy of it would be.
//
// Where the system hands out huge pages on request (Linux's transparent huge pages), a large text
// asks for them, both in its blocks and in the joined string: the first write to fresh memory
// then faults once per huge page instead of once per page, which on some virtual machines is most
// of what collecting a large answer costs. A small text never does, as a huge page that it only
// began to fill would cost far more memory than the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow::runner {

class ChunkedText {
 public:
  // The size of a huge page on the systems that offer them on request (x86-64, arm64 with 4 KiB
  // pages); a block is a whole number of them, aligned to one.
  static constexpr size_t kHugePageBytes = 2 << 20;
  static constexpr size_t kDefaultBlockBytes = kHugePageBytes;
  // From which size on the text asks for huge pages: at most one partly filled huge page is
  // held beyond the text, so from here on that costs at most an eighth of the text.
  static constexpr size_t kDefaultHugeFrom = 8 * kHugePageBytes;

  // block_bytes: the size of each block (tests make it small to cross block boundaries).
  // huge_from: the size from which huge pages are asked for (tests lower it).
  explicit ChunkedText(size_t block_bytes = kDefaultBlockBytes,
                       size_t huge_from = kDefaultHugeFrom);
  ~ChunkedText();
  ChunkedText(const ChunkedText&) = delete;
  ChunkedText& operator=(const ChunkedText&) = delete;

  // Throws std::bad_alloc when no memory is left, as a string would.
  void Append(std::string_view s);
  size_t size() const { return size_; }

  // The whole text; the collector is empty afterwards.
  std::string Take();
  // The text with white space trimmed at both ends (base::TrimSpace); the collector is empty
  // afterwards.
  std::string TakeTrimmed();

 private:
  struct Block {
    char* data;
    size_t used;
    size_t ready;  // small pages: how far the block is faulted in ahead of use
  };
  void AddBlock();
  void MakeReady(Block& b, size_t end);
  void Release();

  size_t block_bytes_;
  size_t huge_from_;
  std::vector<Block> blocks_;
  size_t size_ = 0;
};

}  // namespace brenlow::runner
