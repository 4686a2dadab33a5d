#pragma once
// A chip that answers each OUT transfer with the next IN transfer of a fixed script, byte for byte, and
// remembers what it was sent. Lets link tests present any reply, well-formed or not.

#include <deque>
#include <mutex>

#include "chip_side.hpp"

namespace chipsim {

class ScriptedChip final : public ChipSide {
public:
    // Each entry is one IN transfer's bytes; nullopt means no reply to that OUT transfer. Past the end of
    // the script the chip stays silent.
    explicit ScriptedChip(std::deque<std::optional<Bytes>> script) : script_(std::move(script)) {}

    std::optional<Reply> onTransfer(std::span<const std::uint8_t> out) override;
    std::vector<Bytes> received() const;

private:
    mutable std::mutex mu_;
    std::deque<std::optional<Bytes>> script_;
    std::vector<Bytes> received_;
};

}  // namespace chipsim
