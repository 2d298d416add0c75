#pragma once

#include <platform/AtlModule.h>

namespace kestrova::windows::pcsc {

/// The library's module object: one global instance, built when the library
/// is loaded. Its object map holds one class, CMyDriver under
/// CLSID_VirtualSCReaderDriver, served through a cached class factory.
class CMyDriverModule : public CAtlDllModuleT<CMyDriverModule>
{
public:
    CMyDriverModule();
};

} // namespace kestrova::windows::pcsc
