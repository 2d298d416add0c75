#include <Smartcard/SdxFile.h>

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

#include <platform/Drives.h>
#include <platform/Win32File.h>

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace kestrova::Smartcard {

namespace {

// The components of a relative path, '.' and empty ones dropped.
std::vector<std::string> components(const std::string& relativePath)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char c : relativePath + "/")
    {
        if (c != '/' && c != '\\')
        {
            part += c;
            continue;
        }
        if (!part.empty() && part != ".")
            parts.push_back(part);
        part.clear();
    }
    return parts;
}

// The host form of a card path for POCO's file class. A drive that is not
// there answers "Path not found" instead of a path on the host's own disk.
std::string hostOf(const std::string& path)
{
    const auto host = platform::hostPath(path);
    if (!host)
        throw Poco::PathNotFoundException(path);
    return *host;
}

} // namespace

Poco::SharedPtr<SdxFile> SdxFile::Create(const std::string& root, const std::string& relativePath)
{
    return Poco::SharedPtr<SdxFile>(new SdxFile(root, relativePath));
}

SdxFile::SdxFile(const std::string& root, const std::string& relativePath)
    : mLogger("kestrova.Smartcard.SdxFile"),
      mHandle(SDXINVALIDHANDLE),
      mRoot(root),
      mRelativePath(relativePath)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::SdxFile::SdxFile");
}

SdxFile::~SdxFile()
{
    try
    {
        FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::SdxFile::~SdxFile");
        close();
    }
    catch (...)
    {
        // A destructor must not throw; close() has logged what it could not do.
        if (mHandle != SDXINVALIDHANDLE)
            SdxNativeFile::close_nothrow(mHandle);
    }
}

std::string SdxFile::rootWithSeparator() const
{
    if (!mRoot.empty() && (mRoot.back() == '\\' || mRoot.back() == '/'))
        return mRoot;
    return mRoot + "\\";
}

std::string SdxFile::fullPath() const
{
    return rootWithSeparator() + mRelativePath;
}

std::string SdxFile::exchangeDirectory() const
{
    std::vector<std::string> parts = components(mRelativePath);
    if (!parts.empty())
        parts.pop_back();
    std::string directory;
    for (const auto& part : parts)
        directory += (directory.empty() ? "" : "/") + part;
    return directory;
}

std::string SdxFile::topDirectory() const
{
    const std::vector<std::string> parts = components(mRelativePath);
    // ".." would name something outside the card's root: never removed.
    if (parts.size() < 2 || parts.front() == "..")
        return {};
    return parts.front();
}

void SdxFile::open()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::SdxFile::open");
    if (!isClosed())
        throwLogged<InvalidStateException>(mLogger, KS_HERE, "already open");
    // The exchange directory that this open makes; a failed open takes it
    // away again, so that a probe of a medium that refuses the file leaves
    // nothing behind.
    std::string createdTop;
    try
    {
        // A pulled card must never get exchange directories on the host's
        // disk: the root has to be there already.
        const Poco::File root(hostOf(rootWithSeparator()));
        if (!root.exists() || !root.isDirectory())
            throw Poco::PathNotFoundException(mRoot);
        const std::string directory = exchangeDirectory();
        if (!directory.empty())
        {
            const std::string top = topDirectory();
            if (!top.empty() && !Poco::File(hostOf(rootWithSeparator() + top)).exists())
                createdTop = top;
            Poco::File(hostOf(rootWithSeparator() + directory)).createDirectories();
        }
        const std::string path = fullPath();
        if (Poco::File(hostOf(path)).exists())
        {
            if (mLogger.is(PRIO_TRACE))
                mLogger.log(KS_HERE, "try to open existing sdx file (" + path + ")", PRIO_TRACE);
            mHandle = SdxNativeFile::open_open_existing_throws(path);
        }
        else
        {
            if (mLogger.is(PRIO_DEBUG))
                mLogger.log(KS_HERE, "try to create sdx file (" + path + ")", PRIO_DEBUG);
            mHandle = SdxNativeFile::open_create_truncate_throws(path);
        }
    }
    catch (const Poco::FileException& e)
    {
        removeCreatedDirectory(createdTop);
        throwLogged<InvalidHandleException>(
            mLogger, KS_HERE, std::string("SdxFile could not be openend ('") + e.what() + "')");
    }
    catch (const SdxNativeFile::OpenError&)
    {
        removeCreatedDirectory(createdTop);
        throwLogged<InvalidHandleException>(mLogger, KS_HERE, "SdxFile could not be openend");
    }
}

// Takes away the directories that a failed open made. Only empty ones go:
// whatever another party put there meanwhile stays.
void SdxFile::removeCreatedDirectory(const std::string& top) noexcept
{
    if (top.empty())
        return;
    try
    {
        std::string directory = exchangeDirectory();
        while (!directory.empty())
        {
            Poco::File(hostOf(rootWithSeparator() + directory)).remove(false);
            if (directory == top)
                break;
            const std::string::size_type cut = directory.find_last_of("\\/");
            directory = cut == std::string::npos ? std::string() : directory.substr(0, cut);
        }
    }
    catch (...)
    {
        // The open has failed already; a directory that cannot go stays, as
        // one left by an earlier run does, and the next close removes it.
    }
}

void SdxFile::close()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::SdxFile::close");
    if (!isInvalidSdxHandleValue())
    {
        SdxNativeFile::close_nothrow(mHandle);
        mHandle = SDXINVALIDHANDLE;
    }
    if (!exists())
        return;
    bool fileDeleted = true;
    try
    {
        SdxNativeFile::deleteFile_throws(fullPath());
    }
    catch (const SdxNativeFile::DeleteError&)
    {
        mLogger.log(KS_HERE, "cannot delete file on close", PRIO_WARNING);
        fileDeleted = false;
    }
    const std::string top = topDirectory();
    if (top.empty())
        return;
    try
    {
        // Removing the directory would take the held file with it.
        if (!fileDeleted)
            throw Poco::FileAccessDeniedException(fullPath());
        removeTopDirectory(top);
    }
    catch (const Poco::FileException& e)
    {
        if (mLogger.is(PRIO_DEBUG))
            mLogger.log(KS_HERE,
                        "cannot delete subdirectory '" + top + "' on close (" + e.what() + ")",
                        PRIO_DEBUG);
    }
}

// Removes the top directory with what it holds. Files go through the file
// layer, so that a file that any handle holds stays, and its directories
// with it; POCO reports what could not be removed.
void SdxFile::removeTopDirectory(const std::string& top)
{
    struct Remover
    {
        static void removeTree(const Poco::File& directory)
        {
            std::vector<Poco::File> entries;
            for (Poco::DirectoryIterator it(directory), end; it != end; ++it)
                entries.push_back(*it);
            for (const Poco::File& entry : entries)
            {
                if (entry.isDirectory() && !entry.isLink())
                    removeTree(entry);
                else if (!DeleteFileA(entry.path().c_str()))
                    throw Poco::FileAccessDeniedException(entry.path());
            }
            Poco::File(directory).remove(false);
        }
    };
    const Poco::File directory(hostOf(rootWithSeparator() + top));
    if (directory.exists())
        Remover::removeTree(directory);
}

bool SdxFile::isClosed() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::SdxFile::isClosed");
    if (!exists() && !isInvalidSdxHandleValue())
    {
        // The file vanished, with the card most likely: the handle is useless.
        SdxNativeFile::close_nothrow(mHandle);
        mHandle = SDXINVALIDHANDLE;
    }
    const bool closed = isInvalidSdxHandleValue();
    if (closed)
        mLogger.traceReturn(KS_HERE, "bool", "true", true);
    else
        mLogger.traceReturn(KS_HERE, "bool", "false", false);
    return closed;
}

bool SdxFile::isRaw() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::SdxFile::isRaw");
    mLogger.traceReturn(KS_HERE, "bool", "false", false);
    return false;
}

bool SdxFile::exists() const
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::SdxFile::exists");
    bool exists_result = false;
    try
    {
        const auto host = platform::hostPath(fullPath());
        exists_result = host && Poco::File(*host).exists();
    }
    catch (const Poco::FileException& e)
    {
        mLogger.log(KS_HERE,
                    std::string("error on sdx file check (' ") + e.what()
                        + "'. Assuming sdx file does not exist.",
                    PRIO_WARNING);
    }
    mLogger.traceReturn(KS_HERE, "bool", "exists_result", exists_result);
    return exists_result;
}

bool SdxFile::isInvalidSdxHandleValue() const
{
    FunctionTracer tracer(mLogger, KS_HERE,
                          "kestrova::Smartcard::SdxFile::isInvalidSdxHandleValue");
    if (mLogger.is(PRIO_TRACE))
    {
        char text[24];
        std::snprintf(text, sizeof text, "0x%llX",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(mHandle)));
        mLogger.log(KS_HERE, std::string("handle value = ") + text, PRIO_TRACE);
    }
    const bool invalid = !SdxNativeFile::valid_handle(mHandle);
    if (invalid)
        mLogger.traceReturn(KS_HERE, "bool", "true", true);
    else
        mLogger.traceReturn(KS_HERE, "bool", "false", false);
    return invalid;
}

SDXHANDLE SdxFile::autoSdxHandle()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::SdxFile::autoSdxHandle");
    if (isInvalidSdxHandleValue())
        open();
    return mHandle;
}

std::size_t SdxFile::size()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::SdxFile::size");
    const SDXHANDLE handle = autoSdxHandle();
    try
    {
        return SdxNativeFile::size_throws(handle);
    }
    catch (const SdxNativeFile::GetSizeError& e)
    {
        throwLogged<IOException>(mLogger, KS_HERE, e.what());
    }
}

void SdxFile::seek(std::size_t position)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::SdxFile::seek");
    const SDXHANDLE handle = autoSdxHandle();
    try
    {
        SdxNativeFile::lseek_begin_throws(handle, position);
    }
    catch (const SdxNativeFile::SeekError& e)
    {
        throwLogged<IOException>(mLogger, KS_HERE, e.what());
    }
}

void SdxFile::write(const void* data, std::size_t length)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::SdxFile::write");
    const SDXHANDLE handle = autoSdxHandle();
    try
    {
        SdxNativeFile::write_throws(handle, data, length);
    }
    catch (const SdxNativeFile::WriteError& e)
    {
        throwLogged<IOException>(mLogger, KS_HERE, e.what());
    }
}

void SdxFile::read(void* data, std::size_t length)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::Smartcard::SdxFile::read");
    const SDXHANDLE handle = autoSdxHandle();
    try
    {
        SdxNativeFile::read_throws(handle, data, length);
    }
    catch (const SdxNativeFile::ReadError& e)
    {
        throwLogged<IOException>(mLogger, KS_HERE, e.what());
    }
}

} // namespace kestrova::Smartcard
