/*
 * Collects text in 4 MiB anonymous private mappings, filling the last page before mapping another.
 * take joins them into one string and unmaps each page right after copying it. size_ counts the
 * bytes across all pages.
 */
#include "velmorad/services/paged_text.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace velmorad {

PagedText::~PagedText() {
    for (Page& page : pages_) release(page);
}

void PagedText::release(Page& page) {
    if (page.data) ::munmap(page.data, kPageSize);
    page.data = nullptr;
}

void PagedText::append(std::string_view text) {
    while (!text.empty()) {
        if (pages_.empty() || pages_.back().used == kPageSize) {
            pages_.reserve(pages_.size() + 1);  // so that keeping the mapping cannot throw and lose it
            void* mapped = ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped == MAP_FAILED) throw std::bad_alloc();
            pages_.push_back(Page{static_cast<char*>(mapped), 0});
        }
        Page& page = pages_.back();
        // If the last page has 1 MiB free and 3 MiB of text arrives, n is 1 MiB; the next pass
        // maps a fresh page and copies the other 2 MiB there.
        const std::size_t n = std::min(text.size(), kPageSize - page.used);
        std::memcpy(page.data + page.used, text.data(), n);
        page.used += n;
        size_ += n;
        text.remove_prefix(n);
    }
}

std::string PagedText::take(std::size_t headroom) {
    std::string out;
    out.reserve(size_ + headroom);
    for (Page& page : pages_) {
        out.append(page.data, page.used);
        release(page);
    }
    pages_.clear();
    size_ = 0;
    return out;
}

}  // namespace velmorad
