#pragma once

// Uses no type of pcsc-lite's and none of the platform's, so that tests and
// benchmarks of either side can include it.

#include "ChildProcess.h"
#include "support/MountTable.h"
#include "support/ScopedEnvironment.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace pcscd_testing {

/// The reader as pcsc-lite lists it: the friendly name and the slot numbers.
inline const char* const READER_NAME = "kestrova Tessaline 0001 0 00 00";

/// The sandbox cannot be made on this machine; the text says why.
class SandboxUnavailable : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// A private pcsc-lite daemon with the bridge and the reader driver, a
/// simulated card that the test inserts and pulls, and the tray program, in
/// a mount namespace of the test process's own: /run is a file system of
/// the sandbox's own there, which shows the machine's /run but for the
/// daemon's fixed socket directory, a directory of the sandbox's. So
/// sandboxes of tests that run at once never meet, the machine's /run
/// stays as it was, and every mount of the sandbox goes with the process.
/// pcsc-lite's clients, in this process and started by it, look for the
/// daemon in /run/pcscd (PCSCLITE_CSOCK_NAME is unset while the sandbox
/// lives). The drive table maps E: to the card path, the registry and the
/// pipe names are the sandbox's own. Make it before the process starts
/// threads of its own: the namespace is the calling thread's. The
/// destructor stops what runs, puts /run back and removes the sandbox's
/// directory.
class PcscdSandbox
{
public:
    /// SandboxUnavailable when this machine has no pcscd, no FUSE, or no
    /// mount namespace or /run of its own for the process.
    PcscdSandbox();
    ~PcscdSandbox();
    PcscdSandbox(const PcscdSandbox&) = delete;
    PcscdSandbox& operator=(const PcscdSandbox&) = delete;

    /// Mounts a simulated card of the generation ("V1", "V2", "V4") at the
    /// card path and waits until it answers. SandboxUnavailable when this
    /// machine refuses FUSE mounts, std::runtime_error for other failures.
    void insertCard(const std::string& generation = "V4");
    /// Unmounts the card; its exit status (0 for a clean pull).
    int pullCard();
    bool cardInserted() const { return static_cast<bool>(mCard); }
    /// The card path (the root of drive E:) and where the card's file
    /// system is mounted while it is in.
    const std::string& cardPath() const { return mCardPath; }
    const std::string& cardMountPoint() const { return mCardMountPoint; }

    /// Starts the daemon with the sandbox's reader configuration and waits
    /// until it is ready. std::runtime_error when it does not get ready.
    /// Stop it after its clients (stopTray): pcscd may crash when a client's
    /// request comes while it shuts down.
    void startPcscd();
    /// Starts the daemon as startPcscd() does, but with no reader entry: it
    /// lists no reader, as before the reader's entry is installed.
    void startPcscdWithoutReader();
    /// Stops the daemon with the signal and waits for it: its exit status,
    /// nullopt when it did not end in time (it is killed then). Once it has
    /// ended, the status it ended with.
    std::optional<int> stopPcscd(int signal);
    ChildProcess& pcscd() { return *mPcscd; }

    /// Starts the tray program without a display: it prints a line for
    /// every change of its icon.
    ChildProcess& startTray();
    ChildProcess& tray() { return *mTray; }
    /// Ends the tray program. Clients go before the daemon: pcscd may crash
    /// when a client's request comes while it shuts down.
    void stopTray();

    /// The environment that the sandbox gives the driver and the tray
    /// program (drive table, registry, pipe names), for a program of the
    /// product that a test starts itself.
    std::map<std::string, std::optional<std::string>> programEnvironment() const
    {
        return productEnvironment();
    }

    /// The daemon's, the card's and the tray program's output so far, for
    /// the message of a failed test.
    std::string transcript() const;
    const std::string& directory() const { return mDirectory; }

private:
    void startPcscdWith(const std::string& readerConfiguration);
    std::map<std::string, std::optional<std::string>> productEnvironment() const;
    /// Connects to the daemon's socket and goes again, waking its main loop;
    /// false when the daemon did not take the connection (its socket is not
    /// listening yet, or any more).
    bool knockAtPcscd() const;
    /// Takes the sandbox's /run away and removes its directory.
    void removeSandbox();

    ScopedEnvironment mEnvironment; // first: put back after everything else
    std::string mDirectory;
    std::string mCardPath;
    std::string mCardMountPoint;
    std::string mPipePrefix;
    bool mRunCovered = false;
    std::unique_ptr<ChildProcess> mCard;
    std::unique_ptr<ChildProcess> mPcscd;
    std::optional<int> mPcscdStatus;
    std::unique_ptr<ChildProcess> mTray;
    std::string mEndedOutput; // of programs already gone
};

using ::isMountedAtOrBelow;

} // namespace pcscd_testing
