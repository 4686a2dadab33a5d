/*
 * Replays a fixed script, one entry per OUT transfer, logging every transfer under a mutex, also
 * past the script's end; replies have no delay.
 */
#include "scripted_chip.hpp"

namespace chipsim {

std::optional<Reply> ScriptedChip::onTransfer(std::span<const std::uint8_t> out) {
    std::lock_guard lock(mu_);
    received_.emplace_back(out.begin(), out.end());
    if (script_.empty()) return std::nullopt;
    std::optional<Reply> reply;
    if (script_.front()) reply = Reply{std::move(*script_.front())};
    script_.pop_front();
    return reply;
}

std::vector<Bytes> ScriptedChip::received() const {
    std::lock_guard lock(mu_);
    return received_;
}

}  // namespace chipsim
