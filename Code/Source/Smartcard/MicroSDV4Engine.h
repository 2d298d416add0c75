#pragma once

#include <Smartcard/MicroSDV2V4Engine.h>

#include <smartcard/MicroSDCommBlock.h>

#include <kestrova/Bytes.h>

#include <string>

namespace kestrova::Smartcard {

/// Talks to a V4 card: one command block written at offset 0 of
/// ".sdxV4/.ksmstrxV4.sdx", read back until the card has replaced it with
/// its answer. The card's terminal function answers the CT-BCS commands of
/// class 0x20 (GET STATUS, REQUEST ICC, EJECT ICC). The operations, the
/// terminal commands and the logger come from MicroSDV2V4Engine; this class
/// gives the V4 blocks.
class MicroSDV4Engine : public MicroSDV2V4Engine<MicroSDV4Engine>
{
public:
    static constexpr const char* NAME = "MicroSDV4Engine";

    /// A 4096-byte block; plain, the all-zero block that prepares the file.
    class CommBlock : public MicroSDCommBlock<4096>
    {
    };

    /// V4 command block:
    ///   0..31   marker 10 6a f8 1a d6 f8 c8 70 ac 7e 85 f0 e9 9e f3 9d
    ///                  1e 11 a1 ba 87 4a c6 db 42 81 15 8e fe 6d 3c 81
    ///   32      command type (MSB): 00 terminal (class 0x20), 01 card
    ///   33      command type (LSB): 00
    ///   34..35  payload length n, big-endian, at most 4060
    ///   36..    the serialized command APDU, then zeros
    class CommandBlock : public CommBlock
    {
    public:
        static constexpr std::size_t HEADER_SIZE = 36;
        static constexpr std::size_t MAX_PAYLOAD_SIZE = 4096 - HEADER_SIZE;

        /// LengthException when the serialized APDU exceeds 4060 bytes.
        explicit CommandBlock(const iso7816::CommandApdu& apdu);
        ~CommandBlock() override;

        void setPayload(const iso7816::CommandApdu& apdu);
        void setPayload(const ByteString& payload);
        /// InternalErrorException "invalid command type (LSB)" / "(MSB)".
        CommandType getCommandType();

    private:
        Logger mLogger;
    };

    /// V4 response block:
    ///   0       response type: 02 terminal, 03 card, 04 waiting-time extension
    ///   1       not read
    ///   2..3    APDU length m, big-endian, at most 4092
    ///   4..     the response APDU (data, SW1, SW2)
    class ResponseBlock : public CommBlock
    {
    public:
        static constexpr std::size_t HEADER_SIZE = 4;
        static constexpr std::size_t MAX_APDU_SIZE = 4096 - HEADER_SIZE;

        ResponseBlock();
        ~ResponseBlock() override;

        /// InvalidDataException "apdu length exceeds max payload size".
        void validate() override;
        unsigned int getApduLength();
        /// IOException "invalid response type" for a type not 2, 3 or 4.
        ResponseType getResponseType();
        /// Checks the length field itself; InvalidDataException as validate.
        iso7816::ResponseApdu getApdu();

    private:
        Logger mLogger;
    };

    /// basePath: the card drive's root, such as "E:\".
    explicit MicroSDV4Engine(const std::string& basePath);
    /// Closes an open engine (EJECT ICC included); never throws.
    ~MicroSDV4Engine() override;

    /// The write-then-poll exchange of the two blocks; fills the response.
    void writeRead(CommandBlock& command, ResponseBlock& response);
};

extern template class MicroSDV2V4Engine<MicroSDV4Engine>;

} // namespace kestrova::Smartcard
