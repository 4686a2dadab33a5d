#pragma once
// What every command object is: the two flags the exchange needs and the message it sends. Each command
// derives from Command, is built by its New<Command> through makeCommand and adds its own Response.

#include <cstdint>
#include <utility>

#include "velmorad/commands/message.hpp"

namespace velmorad {

struct Command {
    bool NeedEncrypt = true;   // the message goes through the sealing path
    bool NeedResponse = true;  // a reply is read after sending
    TpcmMessage Msg;

    // The message to hand to the exchange, together with the two flags.
    const TpcmMessage& Request() const { return Msg; }
};

// The command object of type C with its code and request payload; csw is 0 in every request.
template <class C>
C makeCommand(std::uint32_t code, Bytes payload = {}) {
    C command;
    command.Msg = TpcmMessage{code, 0, std::move(payload)};
    return command;
}

}  // namespace velmorad
