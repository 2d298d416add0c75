#include <Smartcard/SmartcardReader.h>

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

namespace kestrova::Smartcard {

using iso7816::Atr;

namespace {

const char* const SLOT_STATUS_LOGGER = "kestrova.Smartcard.Reader";

std::shared_ptr<Atr> copyOf(const std::shared_ptr<Atr>& atr)
{
    return atr ? std::make_shared<Atr>(*atr) : nullptr;
}

} // namespace

SmartcardReader::SlotStatus::SlotStatus(Atr atr)
    : mLogger(SLOT_STATUS_LOGGER), mCardState(CARD_STATE_PRESENT),
      mAtr(std::make_shared<Atr>(std::move(atr)))
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::SmartcardReader::SlotStatus::SlotStatus");
}

SmartcardReader::SlotStatus::SlotStatus()
    : mLogger(SLOT_STATUS_LOGGER), mCardState(CARD_STATE_ABSENT)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::SmartcardReader::SlotStatus::SlotStatus");
}

SmartcardReader::SlotStatus::SlotStatus(const SlotStatus& other)
    : mLogger(other.mLogger), mCardState(other.mCardState), mAtr(copyOf(other.mAtr))
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::SmartcardReader::SlotStatus::SlotStatus");
}

SmartcardReader::SlotStatus& SmartcardReader::SlotStatus::operator=(const SlotStatus& other)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::SmartcardReader::SlotStatus::operator=");
    if (this != &other)
    {
        mAtr = copyOf(other.mAtr);
        mCardState = other.mCardState;
    }
    return *this;
}

SmartcardReader::SlotStatus::~SlotStatus() = default;

Atr SmartcardReader::SlotStatus::getAtr() const
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::SmartcardReader::SlotStatus::getAtr");
    if (!mAtr)
        throwLogged<NullPointerException>(mLogger, KS_HERE, "atr not set");
    return *mAtr;
}

CardState SmartcardReader::SlotStatus::getCardState() const
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::SmartcardReader::SlotStatus::getCardState");
    return mCardState;
}

} // namespace kestrova::Smartcard
