#include <Smartcard/MicroSDV1V2V4BaseEngine.h>

#include <Smartcard/SmartcardException.h>

#include <kestrova/AutoClose.h>
#include <kestrova/AutoRelease.h>
#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

#include <exception>

namespace kestrova::Smartcard {

using iso7816::CommandApdu;
using iso7816::ResponseApdu;

namespace {

/// The wake-lock file lies in the card's root: the base path as a directory
/// with the relative path as its file part.
std::string wakeLockPath(const std::string& basePath, const std::string& relativePath)
{
    std::string path = basePath;
    if (path.empty() || (path.back() != '\\' && path.back() != '/'))
        path += '\\';
    return path + relativePath;
}

} // namespace

MicroSDV1V2V4BaseEngine::MicroSDV1V2V4BaseEngine(const std::string& basePath,
                                                 const std::string& sdxRelativePath,
                                                 const std::string& wakeLockRelativePath)
    : mLogger("kestrova.Smartcard.Reader.MicroSD.V1V2V4Base"),
      mWakeLock(new FilesystemWakeLock(wakeLockPath(basePath, wakeLockRelativePath)))
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV1V2V4BaseEngine::MicroSDV1V2V4BaseEngine");
    mStandbyDetector.start();
    mSdxFile = SdxFile::Create(basePath, sdxRelativePath);
}

MicroSDV1V2V4BaseEngine::~MicroSDV1V2V4BaseEngine()
{
    // The generation's destructor has closed an open engine already
    // (closeOnDestruction); this only catches a generation that did not.
    try
    {
        FunctionTracer tracer(mLogger, KS_HERE,
                              "kestrova::Smartcard::MicroSDV1V2V4BaseEngine::~MicroSDV1V2V4BaseEngine");
        if (!mSdxFile->isClosed())
        {
            mSdxFile->close();
            mWakeLock->release();
        }
        mStandbyDetector.stop();
    }
    catch (...)
    {
        // Nothing may leave a destructor; the members' own destructors
        // still remove the exchange file and stop the threads.
    }
}

void MicroSDV1V2V4BaseEngine::closeOnDestruction() noexcept
{
    try
    {
        FunctionTracer tracer(mLogger, KS_HERE,
                              "kestrova::Smartcard::MicroSDV1V2V4BaseEngine::closeOnDestruction");
        try
        {
            close();
        }
        catch (const std::exception& e)
        {
            mLogger.log(KS_HERE, std::string("closing engine on destruction failed (") + e.what() + ")",
                        PRIO_ERROR);
            mSdxFile->close();
            mWakeLock->release();
        }
    }
    catch (...)
    {
        // Nothing may leave a destructor.
    }
}

void MicroSDV1V2V4BaseEngine::close()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1V2V4BaseEngine::close");
    std::lock_guard<EngineLock> lock(mEngineLock);
    if (isClosed())
        return;
    // The file and the wake lock go whatever the card answers to the release:
    // an exchange file left on the card would keep the engine open, and its
    // reader would refuse every new connection. A failure of prepareClose is
    // passed on once they are gone.
    std::exception_ptr releaseFailure;
    try
    {
        prepareClose();
    }
    catch (...)
    {
        releaseFailure = std::current_exception();
    }
    {
        AutoRelease<Poco::SharedPtr<FilesystemWakeLock>> wakeLockGuard(mWakeLock);
        mSdxFile->close();
    }
    if (releaseFailure)
        std::rethrow_exception(releaseFailure);
}

bool MicroSDV1V2V4BaseEngine::isClosed() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1V2V4BaseEngine::isClosed");
    const bool closed = mSdxFile->isClosed();
    mLogger.traceReturn(KS_HERE, "bool", closed ? "true" : "false", closed);
    return closed;
}

void MicroSDV1V2V4BaseEngine::setTransactionLock()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV1V2V4BaseEngine::setTransactionLock");
    mEngineLock.lock();
}

void MicroSDV1V2V4BaseEngine::unsetTransactionLock()
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV1V2V4BaseEngine::unsetTransactionLock");
    if (!mEngineLock.unlock())
        throwLogged<InvalidStateException>(mLogger, KS_HERE, "engine lock is not held");
}

void MicroSDV1V2V4BaseEngine::open()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::MicroSDV1V2V4BaseEngine::open");
    mSdxFile->open();
    try
    {
        // Guards undo the finished steps in reverse order when a later one
        // fails: the wake lock first, then the exchange file.
        AutoClose<Poco::SharedPtr<SdxFile>> fileGuard(mSdxFile);
        mWakeLock->aquire();
        AutoRelease<Poco::SharedPtr<FilesystemWakeLock>> wakeLockGuard(mWakeLock);
        try
        {
            prepareSdxFile();
        }
        catch (const IOException& e)
        {
            // The blocks written here carry no command: a file that cannot
            // take them (a full or write-protected volume) is an exchange
            // file that could not be made, and no card was asked anything.
            throwLogged<InvalidHandleException>(
                mLogger, KS_HERE, std::string("SdxFile could not be prepared ('") + e.what() + "')");
        }
        if (mLogger.is(PRIO_TRACE))
            mLogger.log(KS_HERE, "Identifying card", PRIO_TRACE);
        identifyCard();
        wakeLockGuard.deactivate();
        fileGuard.deactivate();
    }
    catch (const SmartcardAbsentExcepion&)
    {
        mLogger.log(KS_HERE, "Identification of smartcard failed, cannot open", PRIO_DEBUG);
        throw;
    }
}

ResponseApdu MicroSDV1V2V4BaseEngine::transceive(const CommandApdu& command)
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::MicroSDV1V2V4BaseEngine::transceive");
    std::lock_guard<EngineLock> lock(mEngineLock);
    AutoClose<MicroSDV1V2V4BaseEngine*> closeGuard(this);
    if (isClosed())
        open();
    else
        closeGuard.deactivate();
    return transceiveImpl(command);
}

} // namespace kestrova::Smartcard
