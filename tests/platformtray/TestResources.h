#pragma once

// Ids of the test program's resources (TestResources.cpp).

constexpr unsigned TEST_STRING_GREETING = 10;
constexpr unsigned TEST_STRING_ENGLISH_ONLY = 11;
constexpr unsigned TEST_STRING_MISSING = 12;
constexpr unsigned TEST_ICON_FIRST = 20;
constexpr unsigned TEST_ICON_SECOND = 21;
constexpr unsigned TEST_ACCELERATORS = 30;
constexpr unsigned short TEST_COMMAND_ALT_QUESTION = 31;
constexpr unsigned short TEST_COMMAND_PLAIN_X = 32;
constexpr unsigned short TEST_COMMAND_VIRTUAL_K = 33;
constexpr unsigned TEST_DIALOG = 40;
constexpr int TEST_ITEM_TEXT = 41;
constexpr int TEST_ITEM_ICON = 42;
