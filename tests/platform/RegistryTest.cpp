#include <platform/Registry.h>
#include <platform/RegistryConfiguration.h>
#include <platform/testing/RegistrySandbox.h>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using platform::Registry;
using platform::RegistryConfiguration;

namespace {

const std::string KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\kestrova Tessaline";

/// While it lives, permission bits bind the calling thread even when it runs
/// as root: the capabilities that override them leave the thread's effective
/// set (capabilities are per thread), and come back at the end.
class PermissionBitsApply
{
public:
    PermissionBitsApply()
    {
        if (::syscall(SYS_capget, &mHeader, mSaved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {mSaved[0], mSaved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        mChanged = ::syscall(SYS_capset, &mHeader, reduced) == 0;
    }
    ~PermissionBitsApply()
    {
        if (mChanged)
            ::syscall(SYS_capset, &mHeader, mSaved);
    }
    PermissionBitsApply(const PermissionBitsApply&) = delete;
    PermissionBitsApply& operator=(const PermissionBitsApply&) = delete;

private:
    __user_cap_header_struct mHeader{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct mSaved[2]{};
    bool mChanged = false;
};

} // namespace

// A registry in a temporary directory holding the driver's key.
class RegistryTest : public ::testing::Test
{
protected:
    RegistryTest() { mRegistry.createKey(KEY); }

    Poco::AutoPtr<RegistryConfiguration> configuration(const std::string& key = KEY) const
    {
        return new RegistryConfiguration(key);
    }

    platform::testing::RegistrySandbox mRegistry;
};

TEST_F(RegistryTest, ValueTextIsTheFileWithOneTrailingLineFeedDropped)
{
    const struct { const char* name; std::string file; std::string value; } cases[] = {
        {"as echo writes it", "DEBUG\n", "DEBUG"},
        {"without line feed", "DEBUG", "DEBUG"},
        {"only one line feed dropped", "DEBUG\n\n", "DEBUG\n"},
        {"carriage return kept", "DEBUG\r\n", "DEBUG\r"},
        {"backslashes as they stand", "C:\\Temp\\d.log\n", "C:\\Temp\\d.log"},
        {"empty file", "", ""},
        {"a lone line feed", "\n", ""},
        {"blanks kept", " DEBUG \n", " DEBUG "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mRegistry.setString(KEY, "LogLevel", c.file);
        EXPECT_EQ(c.value, Registry::readString(KEY, "LogLevel"));
        EXPECT_EQ(c.value, configuration()->getString("LogLevel"));
    }
}

TEST_F(RegistryTest, MissingValueOrKeyThrowsNotFoundWhereAnEmptyValueIsEmpty)
{
    mRegistry.setString(KEY, "LogFilter", "");
    EXPECT_EQ("", configuration()->getString("LogFilter"));
    EXPECT_TRUE(configuration()->hasProperty("LogFilter"));

    EXPECT_EQ(std::nullopt, Registry::readString(KEY, "LogLevel"));
    EXPECT_THROW(configuration()->getString("LogLevel"), Poco::NotFoundException);
    EXPECT_FALSE(configuration()->hasProperty("LogLevel"));
    EXPECT_EQ("fallback", configuration()->getString("LogLevel", "fallback"));

    const std::string missingKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\other";
    EXPECT_EQ(std::nullopt, Registry::keyDirectory(missingKey));
    EXPECT_THROW(configuration(missingKey)->getString("LogFilter"), Poco::NotFoundException);

    // A subkey is not a value of the same name.
    mRegistry.createKey(KEY + "\\LogLevel");
    EXPECT_THROW(configuration()->getString("LogLevel"), Poco::NotFoundException);
}

TEST_F(RegistryTest, AValueThatCannotBeReadIsMissingAndTellsWhy)
{
    const std::string key = mRegistry.keyDirectory(KEY);
    const std::string value = key + "/LogLevel";
    const struct
    {
        const char* name;
        std::function<void()> make;
        std::string problem;
    } cases[] = {
        {"a key in its place", [&] { std::filesystem::create_directory(value); },
         "Not a string value but a key: " + value},
        {"a FIFO", [&] { ASSERT_EQ(0, ::mkfifo(value.c_str(), 0644)); },
         "Not a string value but a special file: " + value},
        {"a device that never ends", [&] { std::filesystem::create_symlink("/dev/zero", value); },
         "Not a string value but a special file: " + value},
        {"a file it may not read",
         [&] {
             mRegistry.setString(KEY, "LogLevel", "DEBUG");
             ::chmod(value.c_str(), 0);
         },
         "Access to file denied: " + value},
        {"a key it may not search",
         [&] {
             mRegistry.setString(KEY, "LogLevel", "DEBUG");
             ::chmod(key.c_str(), 0);
         },
         "Access to file denied: " + value},
        {"missing", [] {}, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.make();
        {
            const PermissionBitsApply bits;
            std::string problem = "from before";
            EXPECT_EQ(std::nullopt, Registry::readString(KEY, "LogLevel", &problem));
            EXPECT_EQ(c.problem, problem);
            EXPECT_EQ(c.problem, configuration()->readProblem("LogLevel"));
            EXPECT_THROW(configuration()->getString("LogLevel"), Poco::NotFoundException);
            EXPECT_EQ("fallback", configuration()->getString("LogLevel", "fallback"));
        }
        ::chmod(key.c_str(), 0755);
        std::filesystem::remove_all(value);
    }

    mRegistry.setString(KEY, "LogLevel", "DEBUG");
    std::string problem = "from before";
    EXPECT_EQ("DEBUG", Registry::readString(KEY, "LogLevel", &problem));
    EXPECT_EQ("", problem);
    EXPECT_EQ("", configuration()->readProblem("LogLevel"));
}

TEST_F(RegistryTest, NamesMatchWhateverTheirCaseAndTheExactNameWins)
{
    mRegistry.setString(KEY, "LogLevel", "DEBUG");
    const std::string otherCase = "hkey_local_machine\\Software\\KESTROVA TESSALINE";
    EXPECT_EQ(mRegistry.keyDirectory(KEY), Registry::keyDirectory(otherCase));
    EXPECT_EQ("DEBUG", Registry::readString(otherCase, "LOGLEVEL"));
    EXPECT_EQ("DEBUG", configuration(otherCase)->getString("loglevel"));

    mRegistry.setString(KEY, "LOGLEVEL", "TRACE");
    EXPECT_EQ("DEBUG", Registry::readString(KEY, "LogLevel"));
    EXPECT_EQ("TRACE", Registry::readString(KEY, "LOGLEVEL"));
    EXPECT_EQ("TRACE", Registry::readString(KEY, "logLevel")) << "the first in byte order";
}

TEST_F(RegistryTest, ValuesAreReadAfreshOnEveryRead)
{
    const Poco::AutoPtr<RegistryConfiguration> registry = configuration();
    mRegistry.setString(KEY, "LogLevel", "WARNING\n");
    EXPECT_EQ("WARNING", registry->getString("LogLevel"));
    mRegistry.setString(KEY, "LogLevel", "TRACE\n");
    EXPECT_EQ("TRACE", registry->getString("LogLevel"));
    mRegistry.removeValue(KEY, "LogLevel");
    EXPECT_THROW(registry->getString("LogLevel"), Poco::NotFoundException);
}

TEST_F(RegistryTest, NoNameReachesOutsideItsKey)
{
    // A file beside the key, and one beside the registry's root.
    mRegistry.setString("HKEY_LOCAL_MACHINE", "Secret", "below the hive");
    Poco::FileOutputStream(mRegistry.root() + "/../kestrova-registry-outside") << "outside";
    const struct { const char* name; std::string key; std::string value; } cases[] = {
        {"parent key part", "HKEY_LOCAL_MACHINE\\SOFTWARE\\..", "Secret"},
        {"dot part", "HKEY_LOCAL_MACHINE\\.", "Secret"},
        {"parent parts above the root", "HKEY_LOCAL_MACHINE\\..\\..", "kestrova-registry-outside"},
        {"parent value name", KEY, ".."},
        {"slash in a value name", KEY, "../../Secret"},
        {"slash in a key part", "HKEY_LOCAL_MACHINE/SOFTWARE", "Secret"},
        {"empty key part", "HKEY_LOCAL_MACHINE\\\\SOFTWARE\\kestrova Tessaline", "Secret"},
        {"empty value name", KEY, ""},
        {"empty key path", "", "Secret"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::nullopt, Registry::readString(c.key, c.value));
    }
    EXPECT_EQ("below the hive", Registry::readString("HKEY_LOCAL_MACHINE\\", "Secret"))
        << "a trailing backslash is allowed";
    Poco::File(mRegistry.root() + "/../kestrova-registry-outside").remove();
}

TEST_F(RegistryTest, DottedNamesReachSubkeysAndKeysListTheirChildren)
{
    mRegistry.setString(KEY, "LogLevel", "DEBUG");
    mRegistry.setString(KEY + "\\Readers\\First", "Name", "card");
    mRegistry.createKey(KEY + "\\Empty");

    EXPECT_EQ("card", configuration()->getString("Readers.First.Name"));
    EXPECT_EQ("card", configuration()->getString("readers.first.NAME"));
    const auto keys = [&](const std::string& name) {
        Poco::Util::AbstractConfiguration::Keys range;
        configuration()->keys(name, range);
        return range;
    };
    EXPECT_EQ((std::vector<std::string>{"Empty", "LogLevel", "Readers"}), keys(""));
    EXPECT_EQ((std::vector<std::string>{"First"}), keys("Readers"));
    EXPECT_EQ((std::vector<std::string>{"Name"}), keys("Readers.First"));
    EXPECT_TRUE(keys("Missing").empty());
    EXPECT_EQ((std::vector<std::string>{"Empty", "Readers"}), Registry::subkeyNames(KEY));
    EXPECT_EQ((std::vector<std::string>{"LogLevel"}), Registry::valueNames(KEY));
}

// A registry whose value LogLevel is a regular file when its name is looked
// up, and is replaced by whatever the test chooses before the read opens it.
class RegistrySwappedValueTest : public RegistryTest, private platform::RegistryReadHook
{
protected:
    struct Read
    {
        std::optional<std::string> value;
        std::string problem;
    };

    RegistrySwappedValueTest()
    {
        mRegistry.setString(KEY, "LogLevel", "DEBUG");
        platform::setRegistryReadHook(this);
    }
    ~RegistrySwappedValueTest() override { platform::setRegistryReadHook(nullptr); }

    std::string valuePath() const { return mRegistry.keyDirectory(KEY) + "/LogLevel"; }
    // Beside the key, on the same file system, so that a rename replaces the
    // value in one step.
    std::string swapPath() const { return mRegistry.root() + "/swap-in"; }

    // Reads LogLevel on a thread of its own, the swap done between the
    // lookup and the open. nullopt when the read has not ended within the
    // cap: then a FIFO in the value's place gets a writer that comes and
    // goes, so that a read blocked in it ends and the thread can be joined.
    std::optional<Read> readSwapped(std::function<void()> swap)
    {
        mSwap = std::move(swap);
        std::promise<Read> done;
        std::future<Read> result = done.get_future();
        std::thread reader([&done] {
            Read read;
            read.problem = "from before";
            read.value = Registry::readString(KEY, "LogLevel", &read.problem);
            done.set_value(std::move(read));
        });
        std::optional<Read> read;
        if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
            read = result.get();
        while (result.valid() && result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        {
            const int writer = ::open(valuePath().c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
        }
        reader.join();
        mSwap = nullptr;
        return read;
    }

private:
    void beforeOpen(const std::string& path) override
    {
        EXPECT_EQ(valuePath(), path);
        if (mSwap)
            mSwap();
    }

    std::function<void()> mSwap;
};

TEST_F(RegistrySwappedValueTest, ReadsOnlyARegularFileWhateverStoodThereAtTheLookup)
{
    const std::string value = valuePath();
    const std::string swap = swapPath();
    const auto renameIn = [&] { std::filesystem::rename(swap, value); };
    const struct
    {
        const char* name;
        std::function<void()> swap;
        std::optional<std::string> value;
        std::string problem;
    } cases[] = {
        {"a FIFO renamed in",
         [&] {
             ASSERT_EQ(0, ::mkfifo(swap.c_str(), 0644));
             renameIn();
         },
         std::nullopt, "Not a string value but a special file: " + value},
        {"a link to a device renamed in",
         [&] {
             std::filesystem::create_symlink("/dev/null", swap);
             renameIn();
         },
         std::nullopt, "Not a string value but a special file: " + value},
        {"a socket renamed in",
         [&] {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_LE(0, fd);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(swap.size(), sizeof address.sun_path);
             std::memcpy(address.sun_path, swap.c_str(), swap.size() + 1);
             EXPECT_EQ(0, ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
             ::close(fd);
             renameIn();
         },
         std::nullopt, "Not a string value but a special file: " + value},
        {"a key in its place",
         [&] {
             std::filesystem::remove(value);
             std::filesystem::create_directory(value);
         },
         std::nullopt, "Not a string value but a key: " + value},
        {"removed", [&] { std::filesystem::remove(value); }, std::nullopt, ""},
        {"another file renamed in",
         [&] {
             Poco::FileOutputStream(swap) << "TRACE\n";
             renameIn();
         },
         "TRACE", ""},
        {"a link to a file renamed in",
         [&] {
             Poco::FileOutputStream(mRegistry.root() + "/target") << "WARNING\n";
             std::filesystem::create_symlink(mRegistry.root() + "/target", swap);
             renameIn();
         },
         "WARNING", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::optional<Read> read = readSwapped(c.swap);
        ASSERT_TRUE(read) << "the read blocked";
        EXPECT_EQ(c.value, read->value);
        EXPECT_EQ(c.problem, read->problem);
        std::filesystem::remove_all(value);
        std::filesystem::remove(mRegistry.root() + "/target");
        mRegistry.setString(KEY, "LogLevel", "DEBUG");
    }
}

TEST(RegistryRootTest, TheVariableNamesTheRootElseTheDefault)
{
    const char* saved = std::getenv(Registry::ROOT_VARIABLE);
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv(Registry::ROOT_VARIABLE);
    EXPECT_EQ("/etc/kestrova/registry", Registry::root());
    ::setenv(Registry::ROOT_VARIABLE, "", 1);
    EXPECT_EQ("/etc/kestrova/registry", Registry::root());
    {
        platform::testing::RegistrySandbox sandbox;
        EXPECT_EQ(sandbox.root(), Registry::root());
        EXPECT_TRUE(Poco::File(sandbox.root()).isDirectory());
    }
    EXPECT_EQ("/etc/kestrova/registry", Registry::root()) << "the sandbox restores the variable";
    if (restore)
        ::setenv(Registry::ROOT_VARIABLE, restore->c_str(), 1);
    else
        ::unsetenv(Registry::ROOT_VARIABLE);
}
