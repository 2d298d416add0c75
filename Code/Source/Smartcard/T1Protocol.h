#pragma once

#include <Smartcard/Atr.h>
#include <Smartcard/CommandApdu.h>
#include <Smartcard/ResponseApdu.h>

#include <kestrova/Bytes.h>
#include <kestrova/Logger.h>
#include <kestrova/Smartcard/T1Tpdu.h>
#include <kestrova/Timeout.h>

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include <cstddef>
#include <cstdint>

namespace kestrova::Smartcard::iso7816 {

/// The terminal's side of the T=1 block protocol over a transport that a
/// subclass supplies through three hooks. Cuts a command APDU into
/// information blocks of 250 bytes (negotiating that size first when it
/// chains), answers waiting-time requests, resends once after an error
/// block and collects a chained answer. Its state is the send sequence
/// number N(S), guarded by a recursive mutex that one APDU exchange holds
/// throughout; the hooks run under it. Failures: IOException,
/// T1ProtocolException, ChainingRequestFailedT1ProtocolException,
/// InvalidStateException and whatever the hooks throw; after any of them
/// only t1Reset brings the protocol back in step with the card.
class T1Protocol
{
public:
    /// The size of the pieces a command is cut into, offered to the card.
    static constexpr Byte MAX_INFO_SIZE = 250;
    /// The wait for one answer block; a waiting-time request multiplies it.
    static constexpr std::int64_t WAIT_MILLISECONDS = 12500;
    /// The longest chained answer taken: 65,536 response bytes and SW1 SW2.
    static constexpr std::size_t MAX_RESPONSE_SIZE = 65538;

    T1Protocol();
    virtual ~T1Protocol();
    T1Protocol(const T1Protocol&) = delete;
    T1Protocol& operator=(const T1Protocol&) = delete;

    /// Exchanges one command APDU for the card's response APDU.
    ResponseApdu t1Transceive(const CommandApdu& command);
    /// Sends one block and returns the block that answers it, handling
    /// waiting-time requests and one resend in between.
    ResponseT1Tpdu t1Transceive(const CommandT1Tpdu& command);
    /// Offers the card the information-field size 250; the card must agree
    /// exactly, else ChainingRequestFailedT1ProtocolException.
    void prepareChaining();
    /// Restarts the block numbering, resets the card through the transport
    /// and negotiates the information-field size. Takes no lock of its own
    /// around the reset: its caller keeps transceives away meanwhile.
    Atr t1Reset();
    void resetSequenceNumber();

protected:
    /// The next block the card sent, as it arrived. Keeps waiting while none
    /// is there, checking the deadline on every pass, so that it ends with
    /// its TimeoutException once the deadline has passed.
    virtual ResponseT1Tpdu receiveT1Tpdu(Poco::SharedPtr<Timeout> timeout) = 0;
    virtual void transmitT1Tpdu(const CommandT1Tpdu& block) = 0;
    /// Resets the card and returns its answer to reset.
    virtual Atr transceiveT1Reset() = 0;

private:
    void dumpResponse(const ResponseT1Tpdu& response) const;

    Logger mLogger;
    Poco::Mutex mMutex;   // recursive
    bool mSequenceNumber;
    const Byte mMaxInfoSize;
};

} // namespace kestrova::Smartcard::iso7816
