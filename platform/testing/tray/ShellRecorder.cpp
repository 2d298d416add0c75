#include <platform/testing/ShellRecorder.h>

#include <algorithm>
#include <chrono>

namespace platform::testing {
namespace {

ShellCall callOf(ShellCall::Kind kind, HWND window)
{
    ShellCall call;
    call.kind = kind;
    call.window = window;
    return call;
}

/// An icon added or changed, with the resource id of its picture.
ShellCall iconCall(ShellCall::Kind kind, const ShellIcon& icon)
{
    const IconResource* picture = iconOfHandle(icon.icon);
    ShellCall call = callOf(kind, icon.window);
    call.icon = icon;
    call.iconResource = picture ? picture->id : 0u;
    return call;
}

} // namespace

ShellRecorder::ShellRecorder()
{
    setShellBackend(this);
}

ShellRecorder::~ShellRecorder()
{
    setShellBackend(nullptr);
}

void ShellRecorder::record(ShellCall call)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(std::move(call));
    mChanged.notify_all();
}

bool ShellRecorder::addIcon(const ShellIcon& icon)
{
    record(iconCall(ShellCall::ADD_ICON, icon));
    return true;
}

bool ShellRecorder::modifyIcon(const ShellIcon& icon)
{
    record(iconCall(ShellCall::MODIFY_ICON, icon));
    return true;
}

bool ShellRecorder::deleteIcon(HWND window, UINT id)
{
    ShellCall call = callOf(ShellCall::DELETE_ICON, window);
    call.icon.window = window;
    call.icon.id = id;
    record(std::move(call));
    return true;
}

POINT ShellRecorder::cursorPosition()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCursor;
}

bool ShellRecorder::setForegroundWindow(HWND window)
{
    record(callOf(ShellCall::FOREGROUND, window));
    return true;
}

UINT_PTR ShellRecorder::trackPopupMenu(const std::vector<ShellMenuItem>& items, UINT flags, int x,
                                       int y, HWND owner)
{
    ShellCall call = callOf(ShellCall::TRACK_MENU, owner);
    call.menu = items;
    call.menuFlags = flags;
    call.menuAt = {x, y};
    UINT_PTR answer = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mMenuAnswers.empty())
        {
            answer = mMenuAnswers.front();
            mMenuAnswers.pop_front();
        }
    }
    record(std::move(call));
    return answer;
}

void ShellRecorder::dialogOpened(const ShellDialog& dialog)
{
    ShellCall call = callOf(ShellCall::DIALOG_OPENED, dialog.dialog);
    call.dialog = dialog;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpenDialog = dialog.dialog;
    }
    record(std::move(call));
}

void ShellRecorder::dialogItemTextChanged(HWND dialog, int itemId, const std::u16string& text)
{
    ShellCall call = callOf(ShellCall::DIALOG_TEXT, dialog);
    call.itemId = itemId;
    call.text = text;
    record(std::move(call));
}

void ShellRecorder::dialogClosed(HWND dialog, INT_PTR result)
{
    ShellCall call = callOf(ShellCall::DIALOG_CLOSED, dialog);
    call.result = result;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mOpenDialog == dialog)
            mOpenDialog = nullptr;
    }
    record(std::move(call));
}

std::vector<ShellCall> ShellRecorder::calls() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

std::size_t ShellRecorder::count(ShellCall::Kind kind) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<std::size_t>(std::count_if(
        mCalls.begin(), mCalls.end(), [kind](const ShellCall& c) { return c.kind == kind; }));
}

bool ShellRecorder::waitForCount(ShellCall::Kind kind, std::size_t n, unsigned timeoutMs) const
{
    return waitFor(
        [kind, n](const std::vector<ShellCall>& calls) {
            return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [kind](const ShellCall& c) {
                       return c.kind == kind;
                   })) >= n;
        },
        timeoutMs);
}

bool ShellRecorder::waitFor(const std::function<bool(const std::vector<ShellCall>&)>& done,
                            unsigned timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return done(mCalls); });
}

std::optional<ShellCall> ShellRecorder::currentIcon() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mCalls.rbegin(); it != mCalls.rend(); ++it)
    {
        if (it->kind == ShellCall::DELETE_ICON)
            return std::nullopt;
        if (it->kind == ShellCall::ADD_ICON || it->kind == ShellCall::MODIFY_ICON)
            return *it;
    }
    return std::nullopt;
}

void ShellRecorder::setCursorPosition(POINT point)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCursor = point;
}

void ShellRecorder::chooseFromNextMenu(UINT_PTR command)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mMenuAnswers.push_back(command);
}

bool ShellRecorder::click(UINT mouseMessage)
{
    const auto icon = currentIcon();
    if (!icon)
        return false;
    return PostMessageW(icon->icon.window, icon->icon.callbackMessage, icon->icon.id,
                        static_cast<LPARAM>(mouseMessage)) != FALSE;
}

bool ShellRecorder::pressDialogButton(int id)
{
    HWND dialog = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        dialog = mOpenDialog;
    }
    return dialog != nullptr &&
           PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), 0) != FALSE;
}

} // namespace platform::testing
