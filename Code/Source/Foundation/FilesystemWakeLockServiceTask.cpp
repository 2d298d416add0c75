#include "FilesystemWakeLockServiceTask.h"

#include <kestrova/ErrNo.h>
#include <kestrova/Exception.h>

#include <platform/Win32Error.h>
#include <platform/Win32File.h>

#include <Poco/UnicodeConverter.h>

#include <string>

namespace kestrova {

namespace {

// A path for the wide-character file calls.
using WidePath = std::basic_string<WCHAR>;

// Failures of the wake-lock file are not logged: the task ends with them
// and nothing watches it.
[[noreturn]] void throwFileError(const std::string& what, const std::string& path)
{
    const ErrNo error = ErrNo::lastError();
    throw IOException("wake lock file '" + path + "' " + what + ": " + error.toString());
}

// Existence test. A missing file, a missing directory (a card that was
// pulled), an unusable path or a drive that is not ready all mean that
// there is no file.
bool fileExists(const WidePath& file, const std::string& path)
{
    if (GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    switch (GetLastError())
    {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_FORMAT:
    case ERROR_NOT_READY:
        return false;
    default:
        throwFileError("cannot be tested", path);
    }
}

// A new, empty file, opened without sharing and closed at once. A file that
// appeared in between is just as good.
void createFile(const WidePath& file, const std::string& path)
{
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
    {
        if (GetLastError() == ERROR_FILE_EXISTS)
            return;
        throwFileError("cannot be created", path);
    }
    CloseHandle(handle);
}

} // namespace

TaskSequence& FilesystemWakeLockServiceTask::sequence()
{
    static TaskSequence sequence("FilesystemWakeLockServiceTask_");
    return sequence;
}

FilesystemWakeLockServiceTask::FilesystemWakeLockServiceTask(const std::string& name,
                                                             const std::string& path,
                                                             const Poco::Timespan& period,
                                                             const Poco::Timespan& sleepStep)
    : ServiceTask(name, Poco::Timespan(0), period, sleepStep),
      mLogger("kestrova.StandbyDetector"),
      mPath(path)
{
}

void FilesystemWakeLockServiceTask::runService()
{
    Poco::UTF16String utf16;
    Poco::UnicodeConverter::convert(mPath, utf16);
    const WidePath file(utf16.begin(), utf16.end());
    if (!fileExists(file, mPath))
        createFile(file, mPath);
    if (!DeleteFileW(file.c_str()))
        throwFileError("cannot be removed", mPath);
}

} // namespace kestrova
