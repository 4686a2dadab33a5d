#pragma once
#include "chip_side.hpp"
namespace chipsim {
class SimChip final : public ChipSide {
public:
    std::optional<Reply> onTransfer(std::span<const std::uint8_t>) override { return std::nullopt; }
};
}  // namespace chipsim
