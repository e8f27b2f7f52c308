#include "internal/runner/chunked_text.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "internal/base/text.h"

namespace brenlow::runner {

namespace {

constexpr size_t kHuge = ChunkedText::kHugePageBytes;

#ifdef MADV_HUGEPAGE
constexpr bool kHugePagesOnRequest = true;
#else
constexpr bool kHugePagesOnRequest = false;
#endif

// Blocks are mapped from the system directly, not taken from the allocator: a freed block then
// goes back at once, which the join relies on, where the allocator may keep it in its heap for
// later (glibc does for blocks of a size it has freed before).
char* MapBlock(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void UnmapBlock(char* p, size_t bytes) { ::munmap(p, bytes); }

// A block that starts on a huge page: only such memory can be backed by huge pages, and mmap does
// not promise it. Maps a huge page more and gives back what lies before and after the aligned part.
char* MapHugeAlignedBlock(size_t bytes) {
  char* p = MapBlock(bytes + kHuge);
  const auto at = reinterpret_cast<uintptr_t>(p);
  char* start = p + (kHuge - at % kHuge) % kHuge;
  if (start > p) UnmapBlock(p, static_cast<size_t>(start - p));
  char* end = start + bytes;
  if (end < p + bytes + kHuge) UnmapBlock(end, static_cast<size_t>(p + bytes + kHuge - end));
  return start;
}

// Asks for huge pages in the whole huge pages that [p, p + bytes) covers. Advice only: it changes
// how memory that nothing has written to yet will be backed, never what it holds or who owns it,
// and where the system has no huge page to give, small ones back it as before.
void AdviseHugePages(char* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  const auto at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (at + kHuge - 1) / kHuge * kHuge;
  const uintptr_t last = (at + bytes) / kHuge * kHuge;
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p, (void)bytes;
#endif
}

// Asks that a mapped block never be backed by huge pages, also once the system has merged it with
// a neighbour into a range that holds a whole one.
void RefuseHugePages(char* p, size_t bytes) {
#ifdef MADV_NOHUGEPAGE
  (void)::madvise(p, bytes, MADV_NOHUGEPAGE);
#else
  (void)p, (void)bytes;
#endif
}

// Small pages are faulted in this many bytes at a time ahead of the writes: one call for many
// faults costs about half as much, and at most this much memory is held ahead of the text.
constexpr size_t kReadyStep = 64 << 10;

// Faults [p, p + bytes) in for writing, as the writes themselves would one page at a time.
void FaultIn(char* p, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  // Advice too: where the system does not know it, the writes fault the pages in as before.
  (void)::madvise(p, bytes, MADV_POPULATE_WRITE);
#else
  (void)p, (void)bytes;
#endif
}

}  // namespace

ChunkedText::ChunkedText(size_t block_bytes, size_t huge_from)
    : block_bytes_(std::max<size_t>(block_bytes, 1)), huge_from_(huge_from) {}

ChunkedText::~ChunkedText() { Release(); }

void ChunkedText::Release() {
  for (const Block& b : blocks_) {
    if (b.data != nullptr) UnmapBlock(b.data, block_bytes_);
  }
  blocks_.clear();
  size_ = 0;
}

void ChunkedText::AddBlock() {
  blocks_.reserve(blocks_.size() + 1);  // a failure here leaves no block unrecorded
  const bool whole_pages = kHugePagesOnRequest && block_bytes_ % kHuge == 0;
  const bool huge = whole_pages && size_ >= huge_from_;
  char* data = huge ? MapHugeAlignedBlock(block_bytes_) : MapBlock(block_bytes_);
  // A small text's block says no: a system that backs all memory with huge pages where it can,
  // and places mappings of their size on a huge page (Linux does), would give it a whole one.
  if (huge) {
    AdviseHugePages(data, block_bytes_);
  } else if (whole_pages) {
    RefuseHugePages(data, block_bytes_);
  }
  // A huge page faults in once as it is; blocks of other sizes (tests) are left to the writes.
  blocks_.push_back({data, 0, huge || !whole_pages ? block_bytes_ : 0});
}

void ChunkedText::MakeReady(Block& b, size_t end) {
  if (end <= b.ready) return;
  const size_t ready = std::min(block_bytes_, (end + kReadyStep - 1) / kReadyStep * kReadyStep);
  FaultIn(b.data + b.ready, ready - b.ready);
  b.ready = ready;
}

void ChunkedText::Append(std::string_view s) {
  while (!s.empty()) {
    if (blocks_.empty() || blocks_.back().used == block_bytes_) AddBlock();
    Block& b = blocks_.back();
    const size_t n = std::min(s.size(), block_bytes_ - b.used);
    MakeReady(b, b.used + n);
    std::memcpy(b.data + b.used, s.data(), n);
    b.used += n;
    size_ += n;
    s.remove_prefix(n);
  }
}

std::string ChunkedText::Take() {
  std::string out;
  out.reserve(size_);
  if (kHugePagesOnRequest && size_ >= huge_from_) AdviseHugePages(out.data(), size_);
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
