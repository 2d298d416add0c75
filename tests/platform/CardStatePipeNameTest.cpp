#include "PipeTestSupport.h"

#include <CardStatePipeName.h>

#include <cctype>
#include <cstring>
#include <string>

using kestrova::windows::pcsc::CARD_STATE_PIPE_GUID;
using kestrova::windows::pcsc::CARD_STATE_PIPE_NAME;
using kestrova::windows::pcsc::CARD_STATE_PIPE_NAME_W;

TEST(CardStatePipeNameTest, NamesTheGuidInUpperCaseGroupsWithoutBraces)
{
    const std::string guid = CARD_STATE_PIPE_GUID;
    ASSERT_EQ(36u, guid.size());
    for (std::size_t i = 0; i < guid.size(); ++i)
    {
        SCOPED_TRACE(i);
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ('-', guid[i]);
        else
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(guid[i])) ||
                        (guid[i] >= 'A' && guid[i] <= 'F'));
    }
    EXPECT_EQ("\\\\.\\pipe\\ksPcscQZMsg_" + guid, std::string(CARD_STATE_PIPE_NAME));
    const std::u16string wide = CARD_STATE_PIPE_NAME_W;
    EXPECT_EQ(std::u16string(CARD_STATE_PIPE_NAME, CARD_STATE_PIPE_NAME + std::strlen(CARD_STATE_PIPE_NAME)),
              wide);
}

using CardStatePipeTest = pipetest::PipeFixture;

// The tray program serves the wide name, the driver opens the narrow one.
TEST_F(CardStatePipeTest, WideServerNameAndNarrowClientNameMeet)
{
    HANDLE server = createServer(CARD_STATE_PIPE_NAME_W);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    HANDLE client = openClient(CARD_STATE_PIPE_NAME);
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    const std::uint8_t noCard[10] = {0x78, 0x10, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(client, noCard, sizeof noCard, &count, nullptr));
    std::uint8_t received[10] = {};
    ConnectNamedPipe(server, nullptr);
    ASSERT_TRUE(ReadFile(server, received, sizeof received, &count, nullptr));
    EXPECT_EQ(0, std::memcmp(noCard, received, sizeof noCard));
    EXPECT_TRUE(CloseHandle(client));
    EXPECT_TRUE(CloseHandle(server));
}
