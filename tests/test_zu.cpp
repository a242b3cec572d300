/*
 * Checks that UTF-16 text converts to a char buffer released with zuFree, or to null when
 * malformed, and that what() yields text even when an exception's accessors throw.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "vantreo/system/Exceptions.hpp"
#include "vantreo/system/zu.hpp"

using Vantreo::System::IUserException;
using Vantreo::System::SimpleException;

TEST(Zu, ConvertsTerminatedAndCountedText)
{
    const char16_t text[] = u"step size 0.5";
    // A length of -1 reads up to the terminating zero, while the count of 4 below stops after
    // "step".
    char* all = utf16_to_lcp(text, -1);
    ASSERT_NE(all, nullptr);
    EXPECT_STREQ(all, "step size 0.5");
    zuFree(all);
    char* part = utf16_to_lcp(text, 4);
    ASSERT_NE(part, nullptr);
    EXPECT_STREQ(part, "step");
    zuFree(part);
}

TEST(Zu, MalformedTextGivesNoBuffer)
{
    // 0xDC00 is a low surrogate with no high surrogate before it, which is invalid UTF-16.
    const char16_t lone[] = {u'a', 0xDC00, u'b', 0};
    EXPECT_EQ(utf16_to_lcp(lone, -1), nullptr);
    EXPECT_EQ(utf16_to_lcp(nullptr, -1), nullptr);
    zuFree(nullptr);
}

TEST(Zu, SimpleExceptionCarriesIdentifierAndMessage)
{
    const SimpleException e("Korvane:sparseLUfactor:solveFailed", "the solve failed");
    const SimpleException copy(e);
    EXPECT_EQ(copy.identifier(), "Korvane:sparseLUfactor:solveFailed");
    EXPECT_EQ(copy.message(), "the solve failed");
    EXPECT_STREQ(copy.what(), "the solve failed");
    // With an empty message, what() gives the identifier instead.
    EXPECT_STREQ(SimpleException("Only:Id", "").what(), "Only:Id");
}

namespace {

struct ThrowingMessage : IUserException {
    const std::string& identifier() const override { return id; }
    const std::string& message() const override { throw std::runtime_error("no text"); }
    std::string id = "Test:Id";
};

// Inherits the throwing message(), so what() can get text from neither accessor.
struct ThrowingBoth : ThrowingMessage {
    const std::string& identifier() const override { throw std::runtime_error("no id"); }
};

}  // namespace

TEST(Zu, UserExceptionWhatFallsBackWithoutThrowing)
{
    EXPECT_STREQ(ThrowingMessage().what(), "Test:Id");
    EXPECT_NE(ThrowingBoth().what(), nullptr);
}
