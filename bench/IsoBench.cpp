// Parsing plus serializing the ISO 7816 data types as the driver meets them:
// a transmit request's APDU and a card's answer to reset.

#include <Smartcard/Atr.h>
#include <Smartcard/CommandApdu.h>

#include <kestrova/HexBinary.h>

#include <benchmark/benchmark.h>

using kestrova::Byte;
using kestrova::ByteString;
using kestrova::decodeHexBinary;
using kestrova::Smartcard::iso7816::Atr;
using kestrova::Smartcard::iso7816::CommandApdu;

namespace {

ByteString payload(std::size_t n)
{
    ByteString bytes(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<Byte>(i);
    return bytes;
}

void parseAndSerializeApdu(benchmark::State& state, const ByteString& bytes)
{
    for (auto _ : state)
    {
        const CommandApdu apdu(bytes.data(), bytes.size());
        ByteString out = apdu.serialize();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// SELECT by application identifier, case 4 short: 00 A4 04 00 Lc AID Le.
void BM_CommandApduShortSelect(benchmark::State& state)
{
    parseAndSerializeApdu(state, decodeHexBinary("00A4040007A000000004101000"));
}
BENCHMARK(BM_CommandApduShortSelect);

// A short command as an extended encoding: re-encoded in the short form.
void BM_CommandApduExtendedToShort(benchmark::State& state)
{
    parseAndSerializeApdu(state, decodeHexBinary("00B000000000020100"));
}
BENCHMARK(BM_CommandApduExtendedToShort);

// Case 4 extended with Nc bytes of data and Ne 65536 (a large write or sign).
void BM_CommandApduExtended(benchmark::State& state)
{
    const std::size_t nc = static_cast<std::size_t>(state.range(0));
    ByteString bytes{0x00, 0xD6, 0x00, 0x00, 0x00, static_cast<Byte>(nc >> 8), static_cast<Byte>(nc)};
    bytes += payload(nc);
    bytes += ByteString{0x00, 0x00};
    parseAndSerializeApdu(state, bytes);
}
BENCHMARK(BM_CommandApduExtended)->Arg(300)->Arg(4096)->Arg(65535);

void parseAndSerializeAtr(benchmark::State& state, const char* hex)
{
    const ByteString bytes = decodeHexBinary(hex);
    for (auto _ : state)
    {
        const Atr atr = Atr::Create(bytes);
        ByteString out = atr.serialize();
        benchmark::DoNotOptimize(out.data());
    }
}

// T=0 only, no check byte.
void BM_AtrT0(benchmark::State& state)
{
    parseAndSerializeAtr(state, "3B021450");
}
BENCHMARK(BM_AtrT0);

// T=1 with three groups of interface characters and a check byte.
void BM_AtrT1Card(benchmark::State& state)
{
    parseAndSerializeAtr(state, "3BDA18FF81B1FE751F030031C573C001400090000C");
}
BENCHMARK(BM_AtrT1Card);

// T=0 with global bytes (T=15) and a check byte.
void BM_AtrT0T15Card(benchmark::State& state)
{
    parseAndSerializeAtr(state, "3B9F96801FC78031E073FE211B633A204E8300900093");
}
BENCHMARK(BM_AtrT0T15Card);

// The zero-padded 64-byte field of a V1 receive sector.
void BM_AtrSixtyFourByteField(benchmark::State& state)
{
    Byte field[64] = {};
    const ByteString answer = decodeHexBinary("3B8F8001804F0CA000000306030001000000006A");
    std::copy(answer.begin(), answer.end(), field);
    for (auto _ : state)
    {
        const Atr atr = Atr::Create(field);
        ByteString out = atr.serialize();
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_AtrSixtyFourByteField);

} // namespace
