#include "mf/feed_factory.h"

#if defined(_WIN32)
#include "mirror/mirror_feed.h"
#endif

namespace qz {

namespace {

// The product's feed: the frames the relay copies into the mirror (mirror/). The platform-free
// build has no mirror, and no feed.
std::unique_ptr<IFrameFeed> MakeProductFeed(void* context) {
#if defined(_WIN32)
    return mirror::MakeMirrorFeed(context);
#else
    (void)context;
    return nullptr;
#endif
}

FrameFeedFactory g_factory = MakeProductFeed;
void* g_context = nullptr;

}  // namespace

void SetFrameFeedFactory(FrameFeedFactory factory, void* context) noexcept {
    g_factory = factory != nullptr ? factory : MakeProductFeed;
    g_context = factory != nullptr ? context : nullptr;
}

std::unique_ptr<IFrameFeed> MakeFrameFeed() noexcept {
    try {
        return g_factory(g_context);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace qz
