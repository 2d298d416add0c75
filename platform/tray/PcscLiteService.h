#pragma once

#include <platform/SmartcardService.h>

#include <string>
#include <vector>

namespace platform::tray {

/// The smart card service on Linux: pcsc-lite's daemon through its client
/// library. A reader asked for by its friendly name is found among
/// pcsc-lite's readers, whose names add slot numbers to it; a wait also
/// watches for readers that come or go, so that a reader that appears while
/// the caller waits is found.
class PcscLiteService : public SmartcardService
{
public:
    LONG establishContext(DWORD scope, SCARDCONTEXT* context) override;
    LONG releaseContext(SCARDCONTEXT context) override;
    LONG getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEW* readerStates,
                         DWORD readerCount) override;
    LONG cancel(SCARDCONTEXT context) override;

    /// The pcsc-lite reader for a name: the one named so, else the first
    /// whose name is the name, a blank and then only digits and blanks;
    /// the name itself when there is none.
    static std::string resolveReaderName(const std::string& name,
                                         const std::vector<std::string>& readers);
};

} // namespace platform::tray
