/*
 * Checks how the typed exceptions act when they are thrown, queried and copied: which handlers
 * catch them, when identifier() and message() go back to their source and when they answer from a
 * cache, and what what() returns if no text can be had. A counting identifier and a counting
 * message source make each fetch visible. The identifier's counter is static, so the tests that
 * read it set it to zero first.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "bq/i18n/MessageCatalog.hpp"
#include "ThrowAndCatch.hpp"
#include "tarsk/kernel/solver/Exception.hpp"

using tarsk::kernel::solver::SolverInternalException;
using tarsk::kernel::util::BaseException;
using tarsk::kernel::util::Exception;
using Vantreo::System::IException;
using Vantreo::System::IUserException;

namespace {

// An identifier that counts how often its name is asked for.
class CountingId : public bq::i18n::BaseMsgID {
public:
    static int nameCalls;
    std::string getName() const override
    {
        ++nameCalls;
        return name;
    }
    std::string name = "Test:Counting:Id";
};
int CountingId::nameCalls = 0;

// A message source that counts its calls and answers a fixed text.
struct CountingSource {
    // A pointer, so that any copy of the source still adds to the one counter in the test body.
    int* calls;
    icu::UnicodeString text;
    icu::UnicodeString operator()(const bq::i18n::BaseMsgID&, const bq::i18n::VnLocale&) const
    {
        ++*calls;
        return text;
    }
};


}  // namespace

TEST(Exception, EveryBaseOfTheChainCatchesIt)
{
    const Tarsk::EXPLICITRK::StepSize0 id;
    EXPECT_TRUE(caughtAs<Exception<Tarsk::EXPLICITRK::StepSize0>>(id));
    EXPECT_TRUE(caughtAs<BaseException>(id));
    EXPECT_TRUE(caughtAs<IUserException>(id));
    EXPECT_TRUE(caughtAs<IException>(id));
    EXPECT_TRUE(caughtAs<std::exception>(id));
}

TEST(Exception, AnotherIntegratorsHandlerDoesNotCatchIt)
{
    // The template argument is part of the handler's type, so two instances stay unrelated even
    // though both identifiers are called StepSize0. The pairs rotate: each integrator is thrown
    // once and named by a handler once.
    EXPECT_FALSE(caughtAs<Exception<Tarsk::VARIABLENDF::StepSize0>>(Tarsk::EXPLICITRK::StepSize0()));
    EXPECT_FALSE(caughtAs<Exception<Tarsk::TRAPEZOIDRULE::StepSize0>>(Tarsk::VARIABLENDF::StepSize0()));
    EXPECT_FALSE(caughtAs<Exception<Tarsk::EXPLICITRK::StepSize0>>(Tarsk::TRAPEZOIDRULE::StepSize0()));
}

TEST(Exception, InternalExceptionHasNoLibraryBase)
{
    // The inner handler is the one under test. The outer one names the thrown type itself, so a
    // miss returns false instead of leaving the test. The handler type travels in an empty tag
    // object, which avoids building a BaseException or an interface object just to deduce it.
    auto caughtBy = [](auto handlerTag) {
        using Handler = typename decltype(handlerTag)::type;
        try {
            try {
                throw SolverInternalException();
            } catch (const Handler&) {
                return true;
            }
        } catch (const SolverInternalException&) {
            return false;
        }
    };
    struct StdTag { using type = std::exception; };
    struct BaseTag { using type = BaseException; };
    struct UserTag { using type = IUserException; };
    struct ITag { using type = IException; };
    EXPECT_FALSE(caughtBy(StdTag()));
    EXPECT_FALSE(caughtBy(BaseTag()));
    EXPECT_FALSE(caughtBy(UserTag()));
    EXPECT_FALSE(caughtBy(ITag()));
}

TEST(Exception, IdentifierIsFetchedOnce)
{
    CountingId::nameCalls = 0;
    // Braces are needed: with parentheses this would declare a function.
    Exception<CountingId> e{CountingId()};
    EXPECT_EQ(CountingId::nameCalls, 0);
    EXPECT_EQ(e.identifier(), "Test:Counting:Id");
    EXPECT_EQ(e.identifier(), "Test:Counting:Id");
    EXPECT_EQ(CountingId::nameCalls, 1);
}

TEST(Exception, EmptyIdentifierIsFetchedAgain)
{
    CountingId id;
    id.name.clear();
    CountingId::nameCalls = 0;
    Exception<CountingId> e(id);
    // An empty name does not count as cached, so two calls make two fetches.
    EXPECT_EQ(e.identifier(), "");
    EXPECT_EQ(e.identifier(), "");
    EXPECT_EQ(CountingId::nameCalls, 2);
}

TEST(Exception, MessageIsFetchedOnceWhenNotEmpty)
{
    int calls = 0;
    bq::i18n::ScopedMessageSource source(CountingSource{&calls, "a text"});
    Exception<Tarsk::Solver::MissingCloneFunction> e{Tarsk::Solver::MissingCloneFunction()};
    EXPECT_EQ(e.message(), "a text");
    EXPECT_EQ(e.message(), "a text");
    EXPECT_EQ(calls, 1);
}

TEST(Exception, EmptyMessageIsFetchedOnEveryCall)
{
    int calls = 0;
    // Same rule as for the identifier: the empty text is returned but not kept, hence two calls of
    // the source.
    bq::i18n::ScopedMessageSource source(CountingSource{&calls, ""});
    Exception<Tarsk::Solver::MissingCloneFunction> e{Tarsk::Solver::MissingCloneFunction()};
    EXPECT_EQ(e.message(), "");
    EXPECT_EQ(e.message(), "");
    EXPECT_EQ(calls, 2);
}

TEST(Exception, CopiesKeepAFilledCacheAndFetchAnEmptyOne)
{
    int calls = 0;
    bq::i18n::ScopedMessageSource source(CountingSource{&calls, "text"});
    Exception<Tarsk::Solver::MissingCloneFunction> original{Tarsk::Solver::MissingCloneFunction()};
    // Copied before the first fetch, so it has to fetch for itself later (count 2). The other copy
    // is made after the fetch and takes the text along (count stays 1).
    Exception<Tarsk::Solver::MissingCloneFunction> early(original);
    EXPECT_EQ(original.message(), "text");
    EXPECT_EQ(calls, 1);
    Exception<Tarsk::Solver::MissingCloneFunction> late(original);
    EXPECT_EQ(late.message(), "text");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(early.message(), "text");
    EXPECT_EQ(calls, 2);
}

TEST(Exception, WhatReturnsTheMessageText)
{
    Exception<Tarsk::EXPLICITRK::InvalidStepSize> e{Tarsk::EXPLICITRK::InvalidStepSize()};
    EXPECT_FALSE(e.message().empty());
    EXPECT_STREQ(e.what(), e.message().c_str());
}

TEST(Exception, WhatNeverThrowsWhenTheCatalogueFails)
{
    bq::i18n::ScopedMessageSource source(
        [](const bq::i18n::BaseMsgID&, const bq::i18n::VnLocale&) -> icu::UnicodeString {
            throw std::runtime_error("catalogue unavailable");
        });
    Exception<Tarsk::EXPLICITRK::StepSize0> e{Tarsk::EXPLICITRK::StepSize0()};
    EXPECT_THROW(e.message(), std::runtime_error);
    // message() lets the source's exception through, but what() must not throw, so it falls back
    // to the identifier.
    EXPECT_STREQ(e.what(), "Tarsk:EXPLICITRK:StepSize0");
}

TEST(Exception, UnconvertibleTextLeavesTheCacheEmpty)
{
    int calls = 0;
    icu::UnicodeString loneSurrogate;
    // A high surrogate without its partner is ill-formed UTF-16 and has no valid UTF-8 form.
    loneSurrogate.append(static_cast<UChar>(0xD800));
    bq::i18n::ScopedMessageSource source(CountingSource{&calls, loneSurrogate});
    Exception<Tarsk::EXPLICITRK::StepSize0> e{Tarsk::EXPLICITRK::StepSize0()};
    EXPECT_EQ(e.message(), "");
    EXPECT_STREQ(e.what(), "Tarsk:EXPLICITRK:StepSize0");
    // One fetch from message() and another from what(), which found nothing cached and then gave
    // the identifier.
    EXPECT_EQ(calls, 2);
}

TEST(Exception, MissingCatalogueEntryPassesToTheCaller)
{
    CountingId id;
    id.name = "Test:Nowhere:Missing";
    Exception<CountingId> e(id);
    EXPECT_THROW(e.message(), std::out_of_range);
    EXPECT_STREQ(e.what(), "Test:Nowhere:Missing");
}
