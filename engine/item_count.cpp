// SPDX-License-Identifier: MIT
#include "engine/engine.h"

#include "engine/counter.h"

namespace engine {

// Outside any transfer: nothing stops it but its end.
struct ItemCount::Impl {
    // The second callback holds its own copy of the path, so the counter can ask for it after the
    // caller's string is gone.
    explicit Impl(const std::string& path)
        : counter([] { return false; },
                  [path](std::size_t index) {
                      // Index 0 gives the path and every later index gives nullopt, so the list
                      // holds exactly one item.
                      return index == 0 ? std::optional<std::string>(path) : std::nullopt;
                  },
                  plat::CURRENT_DIR) {}
    Counter counter;
};

ItemCount::ItemCount(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}
ItemCount::~ItemCount() = default;

bool ItemCount::finished() const {
    return impl_->counter.finished();
}
bool ItemCount::complete() const {
    return impl_->counter.complete();
}
int64_t ItemCount::files() const {
    return impl_->counter.files();
}
int64_t ItemCount::bytes() const {
    return impl_->counter.bytes();
}

} // namespace engine
