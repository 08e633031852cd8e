// Where the source gets its frame feed: the relay's mirror in the product, a fake in tests.
// Platform-free.
#pragma once

#include <memory>

#include "mf/frame_feed.h"

namespace qz {

// Makes a feed for a source's first Start; null means no feed (every sample black).
using FrameFeedFactory = std::unique_ptr<IFrameFeed> (*)(void* context);

// Replaces the factory for every source started afterwards (tests); null restores the product's.
// Not synchronised with sources starting at the same time: set it before.
void SetFrameFeedFactory(FrameFeedFactory factory, void* context) noexcept;

// A feed from the current factory; null when there is none or it failed.
std::unique_ptr<IFrameFeed> MakeFrameFeed() noexcept;

}  // namespace qz
