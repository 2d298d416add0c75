#pragma once

// The driver's side of the card-state pipe, as the tests play it.

#include <ksPCSC/Source/CardStatePipeName.h>

#include <platform/Win32File.h>

#include <chrono>
#include <thread>
#include <vector>

// Opens the pipe as the driver does, by its narrow name, for writing. The
// listener takes one client at a time, so the open is tried again while it
// is between two. INVALID_HANDLE_VALUE when no open succeeded within 5 s.
inline HANDLE openAsTheDriver()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    HANDLE pipe = INVALID_HANDLE_VALUE;
    while (pipe == INVALID_HANDLE_VALUE && std::chrono::steady_clock::now() < deadline)
    {
        pipe = CreateFileA(kestrova::windows::pcsc::CARD_STATE_PIPE_NAME, GENERIC_WRITE,
                           FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (pipe == INVALID_HANDLE_VALUE)
            std::this_thread::yield();
    }
    return pipe;
}

// Sends bytes as the driver sends its card-state message: open, one write,
// flush, close.
inline bool sendAsTheDriver(const std::vector<BYTE>& bytes)
{
    const HANDLE pipe = openAsTheDriver();
    if (pipe == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const BOOL wrote = WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    if (wrote)
        FlushFileBuffers(pipe);   // returns once the listener has read
    CloseHandle(pipe);
    return wrote && written == bytes.size();
}
