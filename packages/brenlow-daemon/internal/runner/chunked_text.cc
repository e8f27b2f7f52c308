#include "internal/runner/chunked_text.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "internal/base/text.h"

namespace brenlow::runner {

namespace {

// Blocks are mapped from the system directly, not taken from the allocator: a freed block then
// goes back at once, which the join relies on, where the allocator may keep it in its heap for
// later (glibc does for blocks of a size it has freed before).
char* MapBlock(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void UnmapBlock(char* p, size_t bytes) { ::munmap(p, bytes); }

}  // namespace

ChunkedText::ChunkedText(size_t block_bytes) : block_bytes_(std::max<size_t>(block_bytes, 1)) {}

ChunkedText::~ChunkedText() { Release(); }

void ChunkedText::Release() {
  for (const Block& b : blocks_) {
    if (b.data != nullptr) UnmapBlock(b.data, block_bytes_);
  }
  blocks_.clear();
  size_ = 0;
}

void ChunkedText::Append(std::string_view s) {
  while (!s.empty()) {
    if (blocks_.empty() || blocks_.back().used == block_bytes_) {
      blocks_.reserve(blocks_.size() + 1);  // a failure here leaves no block unrecorded
      blocks_.push_back({MapBlock(block_bytes_), 0});
    }
    Block& b = blocks_.back();
    const size_t n = std::min(s.size(), block_bytes_ - b.used);
    std::memcpy(b.data + b.used, s.data(), n);
    b.used += n;
    size_ += n;
    s.remove_prefix(n);
  }
}

std::string ChunkedText::Take() {
  std::string out;
  out.reserve(size_);
  for (Block& b : blocks_) {
    out.append(b.data, b.used);
    UnmapBlock(b.data, block_bytes_);
    b.data = nullptr;
    b.used = 0;
  }
  blocks_.clear();
  size_ = 0;
  return out;
}

std::string ChunkedText::TakeTrimmed() {
  std::string out = Take();
  // In place: trimming a copy would hold the text twice.
  const std::string_view kept = base::TrimSpaceView(out);
  const size_t lead = kept.empty() ? 0 : static_cast<size_t>(kept.data() - out.data());
  const size_t len = kept.size();
  if (lead > 0) out.erase(0, lead);
  out.resize(len);
  return out;
}

}  // namespace brenlow::runner
