#pragma once

#include <kestrova/Bytes.h>
#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/Logger.h>
#include <kestrova/Serializable.h>
#include <kestrova/ThrowLogged.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace kestrova::Smartcard {

/// The data area of every block written into or read from the exchange file:
/// DATA_SIZE bytes, zero from construction, 4096-byte aligned wherever the
/// block lives so that it goes to the card unbuffered without a copy, and
/// wiped when the block goes away. Offsets beyond the area are refused.
/// A value: copies copy the data. Used by one thread at a time.
template <std::size_t N>
class MicroSDCommBlock : public Serializable
{
public:
    static constexpr std::size_t DATA_SIZE = N;
    /// Unbuffered transfers need their buffer on a sector boundary; 4096
    /// covers the largest sector of the card's media.
    static constexpr std::size_t ALIGNMENT = 4096;

    MicroSDCommBlock();
    MicroSDCommBlock(const MicroSDCommBlock& other);
    MicroSDCommBlock& operator=(const MicroSDCommBlock& other);
    /// Overwrites the whole area with zeros in every build.
    ~MicroSDCommBlock() override;

    /// LengthException "buffer too small" when size < DATA_SIZE, nothing written.
    std::size_t serializeTo(Byte* buffer, std::size_t size) const override;
    std::size_t serializeTo(ByteString& out) const override;
    std::size_t serializedSize() const override;

    /// The address of data byte offset; DATA_SIZE gives the end of the area.
    /// InvalidParameterException "offset exceeds data size" beyond it.
    virtual Byte* data(std::size_t offset);
    /// Copies the bytes to offset, then runs validate (whose exception comes
    /// after the copy). InvalidParameterException "offset exceeds data size",
    /// LengthException "length exceeds data boundaries", both before any copy.
    virtual void set(const ByteString& bytes, std::size_t offset);
    virtual void set(const Byte* bytes, std::size_t length, std::size_t offset);
    /// DATA_SIZE - offset; InvalidParameterException "offset exceeds data size".
    virtual std::size_t length(std::size_t offset);
    /// Nothing here; response blocks check what they read from the card.
    virtual void validate();

    /// Equal data areas, byte for byte, whatever the derived block types;
    /// compared in place, nothing is copied.
    bool operator==(const MicroSDCommBlock& other) const;
    bool operator!=(const MicroSDCommBlock& other) const { return !(*this == other); }

private:
    static std::string qualified(const char* operation)
    {
        return "kestrova::Smartcard::MicroSDCommBlock<" + std::to_string(N) + ">::" + operation;
    }
    void checkOffset(std::size_t offset) const;
    void wipe();

    Logger mLogger;
    alignas(ALIGNMENT) Byte mData[N];
};

template <std::size_t N>
MicroSDCommBlock<N>::MicroSDCommBlock() : mLogger("kestrova.Smartcard.MicroSDCommBlock")
{
    static const std::string name = qualified("MicroSDCommBlock");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    std::memset(mData, 0, N);
}

template <std::size_t N>
MicroSDCommBlock<N>::MicroSDCommBlock(const MicroSDCommBlock& other)
    : Serializable(other), mLogger("kestrova.Smartcard.MicroSDCommBlock")
{
    std::memcpy(mData, other.mData, N);
}

template <std::size_t N>
MicroSDCommBlock<N>& MicroSDCommBlock<N>::operator=(const MicroSDCommBlock& other)
{
    if (this != &other)
        std::memcpy(mData, other.mData, N);
    return *this;
}

template <std::size_t N>
MicroSDCommBlock<N>::~MicroSDCommBlock()
{
    static const std::string name = qualified("~MicroSDCommBlock");
    try
    {
        FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
        if (mLogger.is(PRIO_TRACE))
            mLogger.log(KS_HERE, "zeroing data", PRIO_TRACE);
    }
    catch (...)
    {
        // A failing log output must not stop the wipe below.
    }
    wipe();
}

template <std::size_t N>
bool MicroSDCommBlock<N>::operator==(const MicroSDCommBlock& other) const
{
    static const std::string name = qualified("operator==");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    const bool equal = std::memcmp(mData, other.mData, N) == 0;
    mLogger.traceReturn(KS_HERE, "bool", "equal", equal);
    return equal;
}

template <std::size_t N>
void MicroSDCommBlock<N>::wipe()
{
    // Stores through a volatile pointer are observable behaviour: the
    // compiler may not drop them although nothing reads the area again.
    volatile Byte* area = mData;
    for (std::size_t i = 0; i < N; ++i)
        area[i] = 0;
}

template <std::size_t N>
void MicroSDCommBlock<N>::checkOffset(std::size_t offset) const
{
    if (offset > N)
        throwLogged<InvalidParameterException>(mLogger, KS_HERE, "offset exceeds data size");
}

template <std::size_t N>
std::size_t MicroSDCommBlock<N>::serializeTo(Byte* buffer, std::size_t size) const
{
    static const std::string name = qualified("serializeTo");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    if (size < N)
        throwLogged<LengthException>(mLogger, KS_HERE, "buffer too small");
    if (buffer == nullptr)
        throwLogged<NullPointerException>(mLogger, KS_HERE, "buffer is null");
    std::memcpy(buffer, mData, N);
    return N;
}

template <std::size_t N>
std::size_t MicroSDCommBlock<N>::serializeTo(ByteString& out) const
{
    static const std::string name = qualified("serializeTo");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    out.clear();
    out.reserve(N);
    out.assign(mData, N);
    return out.size();
}

template <std::size_t N>
std::size_t MicroSDCommBlock<N>::serializedSize() const
{
    static const std::string name = qualified("serializedSize");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    mLogger.traceReturn(KS_HERE, "std::size_t", "DATA_SIZE", N);
    return N;
}

template <std::size_t N>
Byte* MicroSDCommBlock<N>::data(std::size_t offset)
{
    static const std::string name = qualified("data");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    checkOffset(offset);
    Byte* const dataPtr = mData + offset;
    if (mLogger.is(PRIO_TRACE))
    {
        char address[17];
        std::snprintf(address, sizeof address, "%016llX",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(dataPtr)));
        mLogger.dump(KS_HERE, std::string("returns (Byte*)dataPtr = ") + address, dataPtr,
                     N - offset, PRIO_TRACE);
    }
    return dataPtr;
}

template <std::size_t N>
void MicroSDCommBlock<N>::set(const ByteString& bytes, std::size_t offset)
{
    static const std::string name = qualified("set");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    set(bytes.data(), bytes.size(), offset);
}

template <std::size_t N>
void MicroSDCommBlock<N>::set(const Byte* bytes, std::size_t length, std::size_t offset)
{
    static const std::string name = qualified("set");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    checkOffset(offset);
    if (length > this->length(offset))
        throwLogged<LengthException>(mLogger, KS_HERE, "length exceeds data boundaries");
    if (bytes == nullptr && length != 0)
        throwLogged<NullPointerException>(mLogger, KS_HERE, "bytes are null");
    if (length != 0)
        std::memcpy(mData + offset, bytes, length);
    validate();
}

template <std::size_t N>
std::size_t MicroSDCommBlock<N>::length(std::size_t offset)
{
    static const std::string name = qualified("length");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
    checkOffset(offset);
    mLogger.traceReturn(KS_HERE, "std::size_t", "DATA_SIZE - offset", N - offset);
    return N - offset;
}

template <std::size_t N>
void MicroSDCommBlock<N>::validate()
{
    static const std::string name = qualified("validate");
    FunctionTracer tracer(mLogger, KS_HERE, name.c_str());
}

} // namespace kestrova::Smartcard
