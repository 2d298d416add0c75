#include "CMyDriverModule.h"

#include "CMyDriver.h"

namespace kestrova::windows::pcsc {

namespace {

BEGIN_OBJECT_MAP(ObjectMap)
    OBJECT_ENTRY(CLSID_VirtualSCReaderDriver, CMyDriver)
END_OBJECT_MAP()

} // namespace

CMyDriverModule::CMyDriverModule() : CAtlDllModuleT<CMyDriverModule>(ObjectMap) {}

} // namespace kestrova::windows::pcsc
