// A growable text for output of any size, such as the answer of a print-mode program. Appended
// bytes go into blocks that never move; Take joins them once into a string of exactly the text's
// size and hands each block back to the system as soon as it is copied. So the text is never
// held twice over, as a string grown by doubling is while it grows (old and new copy at once),
// and as a trimmed copy of it would be.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow::runner {

class ChunkedText {
 public:
  static constexpr size_t kDefaultBlockBytes = 1 << 20;

  // block_bytes: the size of each block (tests make it small to cross block boundaries).
  explicit ChunkedText(size_t block_bytes = kDefaultBlockBytes);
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
  };
  void Release();

  size_t block_bytes_;
  std::vector<Block> blocks_;
  size_t size_ = 0;
};

}  // namespace brenlow::runner
