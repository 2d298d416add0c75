#pragma once

#include <Smartcard/SdxNativeFile.h>

#include <kestrova/Closeable.h>
#include <kestrova/Logger.h>

#include <Poco/SharedPtr.h>

#include <cstddef>
#include <string>

namespace kestrova::Smartcard {

/// The card's exchange file. It exists on the card only while open: open()
/// creates its directory and the file, close() deletes both. A lost handle
/// is reopened by the next transfer. Card paths go through the drive table.
/// Not thread-safe: the owning engine calls it under its own lock.
class SdxFile : public Closeable
{
public:
    /// root: the card's root directory ("E:\"); relativePath: the file below
    /// it ("./.sdxV4/.ksmstrxV4.sdx"). Nothing is done on the card yet.
    static Poco::SharedPtr<SdxFile> Create(const std::string& root,
                                           const std::string& relativePath);
    SdxFile(const std::string& root, const std::string& relativePath);
    SdxFile(const SdxFile&) = delete;
    SdxFile& operator=(const SdxFile&) = delete;
    /// Closes, as close() does; never throws.
    ~SdxFile() override;

    /// InvalidStateException "already open"; InvalidHandleException when the
    /// card root is missing or the file cannot be opened.
    void open();
    /// Deletes the exchange file and its top directory when they exist and
    /// nobody holds them; logs what it cannot remove.
    void close() override;
    /// Also drops the handle of a file that has vanished (a pulled card).
    bool isClosed() const override;
    bool isRaw() const;

    /// IOException with the native text; InvalidHandleException when the
    /// implicit reopen fails.
    std::size_t size();
    void seek(std::size_t position);
    void write(const void* data, std::size_t length);
    void read(void* data, std::size_t length);

    std::string fullPath() const;

private:
    bool exists() const;
    bool isInvalidSdxHandleValue() const;
    SDXHANDLE autoSdxHandle();
    /// The exchange file's directory below the root, '/'-separated ("" for none).
    std::string exchangeDirectory() const;
    /// The first directory of the relative path ("" for none).
    std::string topDirectory() const;
    std::string rootWithSeparator() const;
    void removeTopDirectory(const std::string& top);
    void removeCreatedDirectory(const std::string& top) noexcept;

    Logger mLogger;
    mutable SDXHANDLE mHandle;
    std::string mRoot;
    std::string mRelativePath;
};

} // namespace kestrova::Smartcard
