#pragma once

#include <Smartcard/MicroSDV2V4Engine.h>

#include <smartcard/MicroSDCommBlock.h>

#include <kestrova/Bytes.h>

#include <string>

namespace kestrova::Smartcard {

/// Talks to a V2 card: one command block written at offset 0 of
/// ".sdxV2/.ksmstrxV2.sdx", read back until the card has replaced it with
/// its answer. The card's terminal function answers the CT-BCS commands of
/// class 0x20 (GET STATUS, REQUEST ICC, EJECT ICC). The operations, the
/// terminal commands and the logger come from MicroSDV2V4Engine; this class
/// gives the V2 blocks.
class MicroSDV2Engine : public MicroSDV2V4Engine<MicroSDV2Engine>
{
public:
    static constexpr const char* NAME = "MicroSDV2Engine";

    /// A 4096-byte block; plain, the all-zero block that prepares the file.
    class CommBlock : public MicroSDCommBlock<4096>
    {
    };

    /// V2 command block:
    ///   0       16
    ///   1       command type: 00 terminal (class 0x20), 01 card
    ///   2..3    00 00
    ///   4..19   marker 75 a2 30 e7 8d ea ab 43 ca eb f7 85 c0 7a 8f d6
    ///   20..21  payload length n, big-endian, at most 4074
    ///   22..    the serialized command APDU, then zeros
    class CommandBlock : public CommBlock
    {
    public:
        static constexpr std::size_t HEADER_SIZE = 22;
        static constexpr std::size_t MAX_PAYLOAD_SIZE = 4096 - HEADER_SIZE;

        /// LengthException when the serialized APDU exceeds 4074 bytes.
        explicit CommandBlock(const iso7816::CommandApdu& apdu);
        ~CommandBlock() override;

        void setPayload(const iso7816::CommandApdu& apdu);
        void setPayload(const ByteString& payload);
        /// InternalErrorException "invalid command type".
        CommandType getCommandType();

    private:
        Logger mLogger;
    };

    /// V2 response block, all zero (waiting-time extension) or:
    ///   0       06
    ///   1       response type: 02 terminal, 03 card, 04 waiting-time extension
    ///   2..3    not read
    ///   4..5    APDU length m, big-endian, at most 4090
    ///   6..     the response APDU (data, SW1, SW2)
    class ResponseBlock : public CommBlock
    {
    public:
        static constexpr std::size_t HEADER_SIZE = 6;
        static constexpr std::size_t MAX_APDU_SIZE = 4096 - HEADER_SIZE;

        ResponseBlock();
        ~ResponseBlock() override;

        /// InvalidDataException "apdu length exceeds max payload size".
        void validate() override;
        unsigned int getApduLength();
        /// IOException "invalid waiting time extension block" for a block
        /// that starts with 00 but is not all zero, "invalid response type"
        /// for any other unknown form.
        ResponseType getResponseType();
        /// Checks the length field itself; InvalidDataException as validate.
        iso7816::ResponseApdu getApdu();

        /// The all-zero block, built once: a V2 card's usual request to wait.
        static const ResponseBlock& GetWaitingTimeExtensionBlock();

    private:
        Logger mLogger;
    };

    /// basePath: the card drive's root, such as "E:\".
    explicit MicroSDV2Engine(const std::string& basePath);
    /// Closes an open engine (EJECT ICC included); never throws.
    ~MicroSDV2Engine() override;

    /// The write-then-poll exchange of the two blocks; fills the response.
    void writeRead(CommandBlock& command, ResponseBlock& response);
};

extern template class MicroSDV2V4Engine<MicroSDV2Engine>;

} // namespace kestrova::Smartcard
