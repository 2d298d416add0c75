#pragma once

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

/// Expects call() to throw exactly E (not a subclass of it) with the text.
template <typename E, typename Call>
void expectThrowWithText(Call&& call, const std::string& text)
{
    try
    {
        call();
        ADD_FAILURE() << "expected " << typeid(E).name() << " \"" << text << "\", nothing thrown";
    }
    catch (const E& e)
    {
        EXPECT_EQ(typeid(E), typeid(e)) << "thrown a subclass of the expected type";
        EXPECT_EQ(text, e.what());
    }
    catch (const std::exception& e)
    {
        ADD_FAILURE() << "expected " << typeid(E).name() << " \"" << text << "\", got "
                      << typeid(e).name() << " \"" << e.what() << "\"";
    }
}
