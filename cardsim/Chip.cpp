#include <cardsim/Chip.h>

namespace cardsim {

namespace {

Bytes statusWord(std::uint8_t sw1, std::uint8_t sw2)
{
    return Bytes{sw1, sw2};
}

} // namespace

bool commandData(const Bytes& apdu, Bytes& data)
{
    data.clear();
    const std::size_t n = apdu.size();
    if (n < 4)
        return false;
    if (n <= 5)   // case 1, or case 2 short
        return true;
    if (apdu[4] != 0)   // short Lc
    {
        const std::size_t lc = apdu[4];
        if (n != 5 + lc && n != 6 + lc)
            return false;
        data.assign(apdu.begin() + 5, apdu.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
        return true;
    }
    if (n == 7)   // case 2 extended
        return true;
    if (n < 7)
        return false;
    const std::size_t lc = (std::size_t{apdu[5]} << 8) | apdu[6];
    if (lc == 0 || (n != 7 + lc && n != 9 + lc))
        return false;
    data.assign(apdu.begin() + 7, apdu.begin() + 7 + static_cast<std::ptrdiff_t>(lc));
    return true;
}

Bytes Iso7816Chip::defaultAtr()
{
    // TS T0 (TD1, 8 historical bytes) TD1 (TD2, T=0) TD2 (T=1) history TCK
    Bytes atr{0x3B, 0x88, 0x80, 0x01, 'K', 'S', '-', 'C', 'H', 'I', 'P', '1'};
    std::uint8_t tck = 0;
    for (std::size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

Bytes Iso7816Chip::defaultAid()
{
    return Bytes{0xD2, 0x76, 0x00, 0x01, 0x4B, 0x53, 0x01};
}

Iso7816Chip::Iso7816Chip(Bytes atr, Bytes aid) : mAtr(std::move(atr)), mAid(std::move(aid)) {}

Bytes Iso7816Chip::reset()
{
    mSelected = false;
    return mAtr;
}

void Iso7816Chip::powerOff()
{
    mSelected = false;
}

Bytes Iso7816Chip::process(const Bytes& apdu)
{
    Bytes data;
    if (!commandData(apdu, data))
        return statusWord(0x67, 0x00);
    const std::uint8_t cla = apdu[0];
    const std::uint8_t ins = apdu[1];
    if (cla == 0x00 && ins == 0xA4)
    {
        if (apdu[2] != 0x04)
            return statusWord(0x6A, 0x86);
        mSelected = data == mAid;
        return mSelected ? statusWord(0x90, 0x00) : statusWord(0x6A, 0x82);
    }
    if (cla == 0x80 && ins == INS_ANSWER_LENGTH)
    {
        if (!mSelected)
            return statusWord(0x69, 0x85);
        if (!data.empty() && data.size() != 2)
            return statusWord(0x67, 0x00);
        const std::size_t count = (std::size_t{apdu[2]} << 8) | apdu[3];
        Bytes answer(count);
        for (std::size_t i = 0; i < count; ++i)
            answer[i] = static_cast<std::uint8_t>(i);
        if (data.empty())
            answer.insert(answer.end(), {0x90, 0x00});
        else
            answer.insert(answer.end(), data.begin(), data.end());
        return answer;
    }
    if (cla != 0x00 && cla != 0x80)
        return statusWord(0x6E, 0x00);
    return statusWord(0x6D, 0x00);
}

} // namespace cardsim
