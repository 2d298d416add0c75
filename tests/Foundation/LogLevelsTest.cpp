#include <kestrova/Exception.h>
#include <kestrova/Logger.h>
#include <kestrova/LoggerLoglevelConfig.h>

#include "support/ExpectThrow.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace kestrova;

TEST(LoggerLoglevelConfigTest, ParsesNamesIgnoringCaseOnly)
{
    const struct { const char* text; int level; } cases[] = {
        {"NONE", 0},  {"fatal", 1},   {"Critical", 2},    {"ERROR", 3},  {"warning", 4},
        {"NOTICE", 5}, {"information", 6}, {"debug", 7}, {"Debug", 7}, {"TRACE", 8},
        {"INFO", 0},  {" DEBUG", 0},  {"", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.level, LoggerLoglevelConfig::parseLevel(c.text));
    }
}

TEST(LoggerLoglevelConfigTest, WarnsAboutUnknownNamesAsGiven)
{
    LogCapture capture(PRIO_WARNING);
    LoggerLoglevelConfig::parseLevel("info");
    LoggerLoglevelConfig::parseLevel("none");
    Logger::setLevel(PRIO_ERROR);
    LoggerLoglevelConfig::parseLevel("quiet");
    EXPECT_EQ(std::vector<std::string>{"invalid log level 'info' (using 'none')"}, capture.texts());
    EXPECT_NE(std::string::npos, capture.lines()[0].find(", kestrova.Logger "));
}

TEST(LoggerLoglevelConfigTest, ShowsControlCharactersOfAnUnknownNameEscaped)
{
    LogCapture capture(PRIO_WARNING);
    LoggerLoglevelConfig::parseLevel(std::string("DE\x1b[2J\x07\nBUG\0!", 13));
    EXPECT_EQ(std::vector<std::string>{"invalid log level 'DE\\x1b[2J\\x07\\x0aBUG\\x00!' (using 'none')"},
              capture.texts())
        << "one line, without a terminal escape, not cut at the NUL";
}

TEST(LoggerPrintableTest, EscapesControlCharactersOnly)
{
    const struct { const char* name; std::string text, shown; } cases[] = {
        {"plain", "DEBUG", "DEBUG"},
        {"backslashes stay", "C:\\Temp\\d.log", "C:\\Temp\\d.log"},
        {"line breaks", "a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
        {"UTF-8 stays", "Gr\xc3\xbc\xc3\x9f" "e", "Gr\xc3\xbc\xc3\x9f" "e"},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.shown, Logger::printable(c.text));
    }
}

TEST(LoggerPrintableTest, EscapesC1ControlsSeparatorsAndReorderingCharactersAsCodePoints)
{
    const struct { const char* name; std::string text, shown; } cases[] = {
        {"first C1 control", "a\xc2\x80" "b", "a\\u0080b"},
        {"next line", "a\xc2\x85" "b", "a\\u0085b"},
        {"control sequence introducer", "\xc2\x9b" "31mred", "\\u009b31mred"},
        {"last C1 control", "\xc2\x9f", "\\u009f"},
        {"line separator", "a\xe2\x80\xa8" "b", "a\\u2028b"},
        {"paragraph separator", "a\xe2\x80\xa9" "b", "a\\u2029b"},
        {"C0 and C1 side by side", "\x1b\xc2\x9b", "\\x1b\\u009b"},
        {"no-break space after the C1 range stays", "\xc2\xa0", "\xc2\xa0"},
        {"hyphenation point before the separators stays", "\xe2\x80\xa7", "\xe2\x80\xa7"},
        {"right-to-left override turns the rest of a line round", "pin \xe2\x80\xae" "1234",
         "pin \\u202e1234"},
        {"embeddings, overrides and their pop",
         "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
        {"left-to-right and right-to-left marks", "a\xe2\x80\x8e" "b\xe2\x80\x8f", "a\\u200eb\\u200f"},
        {"Arabic letter mark", "\xd8\x9c", "\\u061c"},
        {"neighbours of the reordering characters stay",
         "\xd8\x9b\xd8\x9d\xe2\x80\x8b\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xd8\x9b\xd8\x9d\xe2\x80\x8b\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.shown, Logger::printable(c.text));
    }
}

TEST(LoggerPrintableTest, KeepsValidUtf8AsItStands)
{
    const struct { const char* name; std::string text; } cases[] = {
        {"umlauts", "Gr\xc3\xbc\xc3\x9f" "e"},
        {"euro sign", "\xe2\x82\xac"},
        {"CJK", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
        {"emoji", "\xf0\x9f\x98\x80"},
        {"Hebrew", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
        {"Arabic", "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7"},
        {"zero-width non-joiner inside a Persian word", "\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xb1\xd9\x88\xd9\x85"},
        {"zero-width joiner inside an emoji sequence", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
        {"last two-byte code point", "\xdf\xbf"},
        {"first three-byte code point", "\xe0\xa0\x80"},
        {"last code point before the surrogates", "\xed\x9f\xbf"},
        {"first code point after the surrogates", "\xee\x80\x80"},
        {"replacement character", "\xef\xbf\xbd"},
        {"first four-byte code point", "\xf0\x90\x80\x80"},
        {"last code point", "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, Logger::printable(c.text));
    }
}

TEST(LoggerPrintableTest, ShowsEachByteOutsideValidUtf8AsHex)
{
    const struct { const char* name; std::string text, shown; } cases[] = {
        {"stray continuation byte", "a\x80" "b", "a\\x80b"},
        {"stray continuation bytes after a character", "\xc3\xbc\xbc\xbf", "\xc3\xbc\\xbc\\xbf"},
        {"two-byte sequence cut at the end", "a\xc3", "a\\xc3"},
        {"three-byte sequence cut at the end", "\xe2\x82", "\\xe2\\x82"},
        {"four-byte sequence cut at the end", "\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
        {"sequence cut by a character", "\xe2\x82" "A", "\\xe2\\x82A"},
        {"sequence cut by a control", "\xc3\n", "\\xc3\\x0a"},
        {"sequence cut by a new sequence", "\xe2\xc3\xbc", "\\xe2\xc3\xbc"},
        {"overlong NUL", std::string("\xc0\x80", 2), "\\xc0\\x80"},
        {"overlong two-byte form", "\xc1\xbf", "\\xc1\\xbf"},
        {"overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"overlong C1 control", "\xe0\x82\x9b", "\\xe0\\x82\\x9b"},
        {"overlong four-byte form", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        {"first surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"last surrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
        {"above the last code point", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"lead byte F5", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        {"bytes FE and FF", "\xfe\xff", "\\xfe\\xff"},
        {"valid text after an invalid byte", "\xff" "Gr\xc3\xbc\xc3\x9f" "e", "\\xffGr\xc3\xbc\xc3\x9f" "e"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.shown, Logger::printable(c.text));
    }
}

TEST(LoggerLoglevelConfigTest, ShowsC1ControlsSeparatorsReorderingCharactersAndInvalidBytesOfAnUnknownNameEscaped)
{
    LogCapture capture(PRIO_WARNING);
    LoggerLoglevelConfig::parseLevel("DE\xc2\x9b" "2J\xc2\x85\xe2\x80\xa8" "B\xffUG\xe2\x80\xae" "ti\xe2\x82");
    EXPECT_EQ(std::vector<std::string>{"invalid log level 'DE\\u009b2J\\u0085\\u2028B\\xffUG\\u202eti\\xe2\\x82' (using 'none')"},
              capture.texts());
}

TEST(LoggerLoglevelConfigTest, FirstEntryForANameWins)
{
    std::map<std::string, int> levels;
    LoggerLoglevelConfig::addLevel(levels, "kestrova.A", "debug");
    LoggerLoglevelConfig::addLevel(levels, "kestrova.A", 8);
    LoggerLoglevelConfig::addLevel(levels, "kestrova.B", 3);
    EXPECT_EQ((std::map<std::string, int>{{"kestrova.A", 7}, {"kestrova.B", 3}}), levels);
}

TEST(LoggerLevelsTest, PerLoggerLevelsWinOverTheGlobalLevel)
{
    LoggingStateGuard logging;
    const Logger special("kestrova.pcsc.QZ");
    const Logger other("kestrova.pcsc.Other");
    Logger::setLoggerLevels({{"kestrova.pcsc.QZ", PRIO_TRACE}});

    Logger::setLevel(PRIO_WARNING);
    EXPECT_EQ(PRIO_WARNING, Logger::getLevel());
    EXPECT_TRUE(special.is(PRIO_TRACE));
    EXPECT_TRUE(other.is(PRIO_WARNING));
    EXPECT_FALSE(other.is(PRIO_NOTICE));
    EXPECT_FALSE(Logger("kestrova.Later").is(PRIO_NOTICE)) << "new loggers take the root's level";

    Logger::setLevel("NONE");
    EXPECT_EQ(PRIO_NONE, Logger::getLevel());
    EXPECT_TRUE(special.is(PRIO_TRACE));
    EXPECT_FALSE(other.is(PRIO_FATAL));
}

TEST(LoggerLevelsTest, NewMapReplacesTheOldOneAtTheNextSetLevel)
{
    LoggingStateGuard logging;
    const Logger first("kestrova.First");
    const Logger second("kestrova.Second");
    Logger::setLoggerLevels({{"kestrova.First", PRIO_DEBUG}});
    Logger::setLoggerLevels({{"kestrova.Second", PRIO_ERROR}});
    EXPECT_TRUE(first.is(PRIO_DEBUG)) << "keeps its level until the next setLevel";
    EXPECT_FALSE(second.is(PRIO_WARNING));

    Logger::setLevel(PRIO_NOTICE);
    EXPECT_FALSE(first.is(PRIO_INFORMATION));
    EXPECT_TRUE(first.is(PRIO_NOTICE));
    EXPECT_FALSE(second.is(PRIO_WARNING));
}

// --- hex dump ---------------------------------------------------------------

namespace {

std::string blanks(std::size_t count)
{
    return std::string(count, ' ');
}

/// The row texts of the captured dump lines after its first line.
std::vector<std::string> rowsOf(const std::vector<std::string>& lines)
{
    std::vector<std::string> rows;
    for (std::size_t i = 1; i < lines.size(); ++i)
    {
        const std::size_t start = lines[i].find("Debug      , ") + 13;
        const std::size_t end = lines[i].find(", LogLevelsTest.cpp(");
        rows.push_back(lines[i].substr(start, end - start));
    }
    return rows;
}

} // namespace

TEST(LoggerDumpTest, RowsKeepTheCharacterColumnInPlace)
{
    const unsigned char mixed[] = {0x00, 0x41, 0x7F, 0x20, 0x7E, 0x80, 0xFF, 0x31, 0x32};
    const std::string text33 = "0123456789abcdefghijklmnopqrstuvw";
    const struct
    {
        const char* name;
        const unsigned char* bytes;
        std::size_t size;
        std::vector<std::string> rows;
    } cases[] = {
        {"7 bytes", mixed, 7, {"0000  00 41 7F 20 7E 80 FF  " + blanks(75) + " .A. ~.."}},
        {"8 bytes", mixed, 8, {"0000  00 41 7F 20 7E 80 FF 31  " + blanks(72) + " .A. ~..1"}},
        {"9 bytes", mixed, 9, {"0000  00 41 7F 20 7E 80 FF 31  32 " + blanks(69) + " .A. ~..12"}},
        {"33 bytes", reinterpret_cast<const unsigned char*>(text33.data()), 33,
         {"0000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 71 "
          "72 73 74 75 76  0123456789abcdefghijklmnopqrstuv",
          "0020  77  " + blanks(93) + " w"}},
    };
    LogCapture capture(PRIO_DEBUG);
    const Logger logger("kestrova.Test");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        capture.clear();
        logger.dump(KS_HERE, "block", c.bytes, c.size, PRIO_DEBUG);
        const auto lines = capture.lines();
        ASSERT_EQ(c.rows.size() + 1, lines.size());
        EXPECT_EQ("block", lines[0].substr(lines[0].size() - 5));
        EXPECT_EQ(c.rows, rowsOf(lines));
        for (const std::string& row : rowsOf(lines))
            EXPECT_EQ(104u, row.rfind("  ") + 2) << "character column";
    }
}

TEST(LoggerDumpTest, EmptyDumpIsTheTextAndALineFeed)
{
    LogCapture capture(PRIO_DEBUG);
    Logger("kestrova.Test").dump(KS_HERE, "nothing", "", 0, PRIO_DEBUG);
    const auto lines = capture.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(", nothing", lines[0].substr(lines[0].size() - 9));
    EXPECT_EQ(0u, lines[1].find(", LogLevelsTest.cpp("));
}

TEST(LoggerDumpTest, RefusesNullBytesWithASizeAtEveryLevel)
{
    LogCapture capture(PRIO_DEBUG);
    const Logger logger("kestrova.Test");
    for (const int priority : {PRIO_DEBUG, PRIO_TRACE})
    {
        SCOPED_TRACE(priority);
        capture.clear();
        expectThrowWithText<NullPointerException>(
            [&] { logger.dump(KS_HERE, "block", nullptr, 4, priority); }, "bytes are null");
        EXPECT_EQ(std::vector<std::string>{"NullPointerException: bytes are null"}, capture.texts());
    }
    // No bytes to read: an empty dump.
    capture.clear();
    logger.dump(KS_HERE, "nothing", nullptr, 0, PRIO_DEBUG);
    EXPECT_TRUE(capture.contains(", nothing"));
}
