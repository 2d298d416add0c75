#include <platform/WinSCard.h>

#include "PcscLiteService.h"

#include <platform/SmartcardService.h>

#include <atomic>

namespace {

std::atomic<platform::SmartcardService*> gService{nullptr};

platform::SmartcardService& service()
{
    if (platform::SmartcardService* set = gService.load())
        return *set;
    static platform::tray::PcscLiteService* pcscLite = new platform::tray::PcscLiteService;
    return *pcscLite;
}

} // namespace

namespace platform {

void setSmartcardService(SmartcardService* service)
{
    gService.store(service);
}

} // namespace platform

LONG SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context)
{
    if (context == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    if (scope != SCARD_SCOPE_USER && scope != SCARD_SCOPE_SYSTEM)
        return SCARD_E_INVALID_VALUE;
    return service().establishContext(scope, context);
}

LONG SCardReleaseContext(SCARDCONTEXT context)
{
    return service().releaseContext(context);
}

LONG SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeout, LPSCARD_READERSTATEW readerStates,
                           DWORD readerCount)
{
    return service().getStatusChange(context, timeout, readerStates, readerCount);
}

LONG SCardCancel(SCARDCONTEXT context)
{
    return service().cancel(context);
}
