#pragma once
// Large buffers that are filled at once (a document's text, the records read from it) are
// better served by huge pages: touching 16 MB page by page takes 4,096 page faults, each of
// which costs microseconds on a virtual machine, against eight for huge pages.
#include <cstddef>

namespace quarn_storage::memory {

// Asks the system to back the whole huge pages inside [data, data + bytes) with huge pages when
// they are first touched. Only a hint: smaller ranges, and systems without the feature, are left
// as they are. Call it before the buffer is filled; pages already touched stay as they are.
void prefer_huge_pages(void* data, std::size_t bytes) noexcept;

} // namespace quarn_storage::memory
