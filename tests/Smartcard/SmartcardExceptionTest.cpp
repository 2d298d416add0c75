#include <Smartcard/SmartcardException.h>

#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

using namespace kestrova;
using namespace kestrova::Smartcard;
using namespace kestrova::Smartcard::iso7816;

namespace {

// Which handler catches what: the first matching handler's name.
template <typename E>
const char* caughtBy(const E& thrown)
{
    try
    {
        throw thrown;
    }
    catch (const ChainingRequestFailedT1ProtocolException&)
    {
        return "chaining";
    }
    catch (const T1ProtocolException&)
    {
        return "t1";
    }
    catch (const SmartcardException&)
    {
        return "smartcard";
    }
    catch (const Exception&)
    {
        return "exception";
    }
}

} // namespace

TEST(SmartcardExceptionTest, CardErrorsFormOneBranchOfTheHierarchy)
{
    EXPECT_STREQ("smartcard", caughtBy(SmartcardAbsentExcepion("x")));
    EXPECT_STREQ("t1", caughtBy(T1ProtocolException("x")));
    EXPECT_STREQ("chaining", caughtBy(ChainingRequestFailedT1ProtocolException("x")));
    EXPECT_STREQ("exception", caughtBy(IOException("x")));

    try
    {
        throw SmartcardAbsentExcepion("identifying card failed ('no valid comm block received')");
    }
    catch (const T1ProtocolException&)
    {
        ADD_FAILURE() << "a T=1 handler caught an absent card";
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ("identifying card failed ('no valid comm block received')", e.what());
    }
    EXPECT_STREQ("SmartcardAbsentExcepion", SmartcardAbsentExcepion::name());
}

TEST(SmartcardExceptionTest, CopyKeepsTypeAndMessage)
{
    const ChainingRequestFailedT1ProtocolException original(
        "prepare chaining failed. unexpected response T1Tpdu.");
    try
    {
        throw ChainingRequestFailedT1ProtocolException(original);
    }
    catch (const SmartcardException& e)
    {
        EXPECT_EQ(typeid(ChainingRequestFailedT1ProtocolException), typeid(e));
        EXPECT_STREQ(original.what(), e.what());
    }
}
