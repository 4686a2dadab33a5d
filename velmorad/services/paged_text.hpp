#pragma once
// Text of unknown, possibly large size, written in separately mapped pages and joined once at the end.
//
// Growing one buffer by copying holds the old and the new buffer at once (twice the text at the last
// growth), and the smaller buffers the allocator hands out from its heap stay resident after they are
// freed. Pages mapped for this text alone go back to the system the moment they have been copied, so joining
// costs the final text and one page more.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmorad {

class PagedText {
public:
    PagedText() = default;
    ~PagedText();
    PagedText(const PagedText&) = delete;
    PagedText& operator=(const PagedText&) = delete;

    // Throws std::bad_alloc when no page can be mapped.
    void append(std::string_view text);
    std::size_t size() const { return size_; }

    // The whole text in one string with room for `headroom` more bytes; the pages are released as they are
    // copied and the object is empty afterwards.
    std::string take(std::size_t headroom = 0);

private:
    struct Page {
        char* data;
        std::size_t used;
    };
    static constexpr std::size_t kPageSize = std::size_t(4) << 20;

    void release(Page& page);

    std::vector<Page> pages_;
    std::size_t size_ = 0;
};

}  // namespace velmorad
