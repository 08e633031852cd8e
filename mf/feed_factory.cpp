#include "mf/feed_factory.h"

namespace qz {

namespace {

// The product's feed: the relay's mirror plugs in here. Until then no feed, so samples are black.
std::unique_ptr<IFrameFeed> MakeProductFeed(void*) {
    return nullptr;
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
