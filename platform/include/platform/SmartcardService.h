#pragma once

// Seam behind the smart card calls of WinSCard.h: the service they reach.

#include <platform/WinSCard.h>

namespace platform {

/// A smart card service. Calls come from any thread; cancel comes while
/// another thread waits in getStatusChange.
class SmartcardService
{
public:
    virtual ~SmartcardService() = default;

    virtual LONG establishContext(DWORD scope, SCARDCONTEXT* context) = 0;
    virtual LONG releaseContext(SCARDCONTEXT context) = 0;
    virtual LONG getStatusChange(SCARDCONTEXT context, DWORD timeout,
                                 SCARD_READERSTATEW* readerStates, DWORD readerCount) = 0;
    virtual LONG cancel(SCARDCONTEXT context) = 0;
};

/// The service of every later call; null restores pcsc-lite. The caller
/// keeps ownership and unsets its service before destroying it.
void setSmartcardService(SmartcardService* service);

} // namespace platform
