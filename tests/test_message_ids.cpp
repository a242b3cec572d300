/*
 * Expands the lists TARSK_DEFAULT_MSGIDS and TARSK_TEXT_MSGIDS with locally defined macros, so the
 * same lists drive a check of names and texts and a check of which handlers catch the exceptions.
 * allIds turns the list entries into IdText records through describe, and the first test examines
 * those records. The last two tests pin one message to its exact digits and check that arguments
 * keep their order, also in a copy.
 */
#include <set>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "AllMessageIds.hpp"
#include "ThrowAndCatch.hpp"
#include "tarsk/kernel/solver/Exception.hpp"

using tarsk::kernel::util::Exception;

namespace {

struct IdText {
    std::string group;
    std::string cls;
    std::string name;
    std::string text;
    std::vector<std::string> arguments;
};

template <class MsgId>
bool caughtByEveryBase(const MsgId& id)
{
    return caughtAs<tarsk::kernel::util::BaseException>(id) &&
           caughtAs<Vantreo::System::IUserException>(id) &&
           caughtAs<Vantreo::System::IException>(id) && caughtAs<std::exception>(id);
}

template <class MsgId>
IdText describe(const char* group, const char* cls, const MsgId& id)
{
    Exception<MsgId> e(id);
    return {group, cls, e.identifier(), e.message(), id.getArguments()};
}

std::vector<IdText> allIds()
{
    std::vector<IdText> out;
// These macros have to be undefined after the lists expand, because a later test defines the same
// names with another body. #NS and #NAME keep the spelled names, from which the expected
// identifier is rebuilt.
#define DEFAULT_ID(NS, NAME) out.push_back(describe(#NS, #NAME, Tarsk::NS::NAME()));
#define TEXT_ID(NS, NAME, ...) out.push_back(describe(#NS, #NAME, Tarsk::NS::NAME(__VA_ARGS__)));
    TARSK_DEFAULT_MSGIDS(DEFAULT_ID)
    TARSK_TEXT_MSGIDS(TEXT_ID)
#undef DEFAULT_ID
#undef TEXT_ID
    return out;
}

}  // namespace

TEST(MessageIds, EveryIdentifierHasItsOwnNameAndAnEnglishText)
{
    const std::vector<IdText> ids = allIds();
    // Adding an identifier to either list, or removing one, changes this total.
    EXPECT_EQ(ids.size(), 43u);
    std::set<std::string> names;
    for (const IdText& id : ids) {
        SCOPED_TRACE(id.name);
        EXPECT_EQ(id.name, "Tarsk:" + id.group + ":" + id.cls);
        // insert reports false in second when the name is already present, so a repeat fails at
        // its second occurrence.
        EXPECT_TRUE(names.insert(id.name).second) << "duplicate name";
        EXPECT_FALSE(id.text.empty());
        EXPECT_EQ(id.text.find('{'), std::string::npos) << "unfilled placeholder: " << id.text;
        for (const std::string& arg : id.arguments)
            EXPECT_NE(id.text.find(arg), std::string::npos) << "argument " << arg << " missing";
    }
}

TEST(MessageIds, EveryBaseHandlerCatchesEveryException)
{
#define DEFAULT_ID(NS, NAME) EXPECT_TRUE(caughtByEveryBase(Tarsk::NS::NAME())) << #NS "::" #NAME;
#define TEXT_ID(NS, NAME, ...) EXPECT_TRUE(caughtByEveryBase(Tarsk::NS::NAME(__VA_ARGS__))) << #NS "::" #NAME;
    TARSK_DEFAULT_MSGIDS(DEFAULT_ID)
    TARSK_TEXT_MSGIDS(TEXT_ID)
#undef DEFAULT_ID
#undef TEXT_ID
}

TEST(MessageIds, RelTolTooSmallCarriesBothNumbersWithSeventeenDigits)
{
    const std::string r = boost::lexical_cast<std::string>(-1e-20);
    // 0x1p-52 is the double epsilon, about 2.22e-16, so the bound is about 2.22e-14.
    const std::string bound = boost::lexical_cast<std::string>(100 * 0x1p-52);
    EXPECT_EQ(r, "-9.9999999999999995e-21");
    EXPECT_EQ(bound, "2.2204460492503131e-14");
    Exception<Tarsk::EXPLICITRK::RelTolTooSmall> e(Tarsk::EXPLICITRK::RelTolTooSmall(r, bound));
    EXPECT_EQ(e.message(),
              "Relative tolerance -9.9999999999999995e-21 is below the smallest allowed value "
              "2.2204460492503131e-14.");
}

TEST(MessageIds, ArgumentsAreKeptInOrder)
{
    const Tarsk::EXPLICITRK::InterpolateInvalidDerivativeOrder id("3", "1.5");
    ASSERT_EQ(id.getArguments().size(), 2u);
    EXPECT_EQ(id.getArguments()[0], "3");
    EXPECT_EQ(id.getArguments()[1], "1.5");
    const Tarsk::EXPLICITRK::InterpolateInvalidDerivativeOrder copy(id);
    EXPECT_EQ(copy.getArguments(), id.getArguments());
    EXPECT_TRUE(Tarsk::EXPLICITRK::StepSize0().getArguments().empty());
}
