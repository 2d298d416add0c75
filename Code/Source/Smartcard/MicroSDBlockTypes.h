#pragma once

namespace kestrova::Smartcard {

/// Whom a V2 or V4 command block addresses: the card's terminal function
/// (class byte 0x20) or the card itself.
enum CommandType
{
    COMMAND_TYPE_TERMINAL = 0,
    COMMAND_TYPE_SMARTCARD = 1,
};

/// Who answered in a V2 or V4 response block, or a request to read again.
enum ResponseType
{
    RESPONSE_TYPE_TERMINAL = 2,
    RESPONSE_TYPE_SMARTCARD = 3,
    RESPONSE_TYPE_WTX = 4,
};

} // namespace kestrova::Smartcard
