#pragma once
// The whole command layer: messages and their sealing, the reply check, every chip command.

#include "common/little_endian.hpp"
#include "velmorad/commands/check_payload.hpp"
#include "velmorad/commands/chip_info.hpp"
#include "velmorad/commands/command.hpp"
#include "velmorad/commands/command_codes.hpp"
#include "velmorad/commands/heart_beat.hpp"
#include "velmorad/commands/message.hpp"
#include "velmorad/commands/reply_check.hpp"
#include "velmorad/commands/simple_commands.hpp"
#include "velmorad/commands/verify_commands.hpp"
#include "velmorad/commands/verify_item.hpp"
