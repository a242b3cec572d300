/*
 * Checks message lookup end to end: a text is registered under an identifier with addText, a
 * NamedId carries that identifier and its arguments, and Message returns the filled-in text, which
 * utf8 turns into a comparable string. The catalogue is reached through static calls, so texts
 * stay registered between tests and the tests use distinct identifiers. A ScopedMessageSource
 * takes precedence over the catalogue while it lives.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "bq/i18n/MessageCatalog.hpp"
#include "bq/i18n/VnLocale.hpp"

using bq::i18n::BaseMsgID;
using bq::i18n::MessageCatalog;
using bq::i18n::VnLocale;

namespace {

class NamedId : public BaseMsgID {
public:
    // Inside the initialiser the inner name is the parameter and the outer one the member, so the
    // argument is moved into the member.
    NamedId(std::string name, std::vector<std::string> args) : BaseMsgID(std::move(args)), name(std::move(name)) {}
    std::string getName() const override { return name; }

private:
    std::string name;
};

std::string utf8(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

TEST(MessageCatalog, InsertsArgumentsByIndex)
{
    struct Case {
        const char* text;
        std::vector<std::string> args;
        const char* expected;
    };
    const Case cases[] = {
        {"step {0} below {1}.", {"0.5", "1e-9"}, "step 0.5 below 1e-9."},
        {"{1} before {0}", {"a", "b"}, "b before a"},
        {"twice {0} and {0}", {"x"}, "twice x and x"},
        {"no such {2} argument", {"x"}, "no such {2} argument"},
        {"braces {} {x} stay", {"x"}, "braces {} {x} stay"},
        {"unicode \xc2\xb5s {0}", {"3"}, "unicode \xc2\xb5s 3"},
    };
    for (const Case& c : cases) {
        // Every case reuses one identifier, so a later addText has to replace the earlier text;
        // otherwise the second case would still read "step 0.5 below 1e-9."
        MessageCatalog::addText("Test:I18n:Case", c.text);
        EXPECT_EQ(utf8(MessageCatalog::Message(NamedId("Test:I18n:Case", c.args), VnLocale::global())), c.expected)
            << c.text;
    }
}

TEST(MessageCatalog, UnknownIdentifierThrows)
{
    EXPECT_FALSE(MessageCatalog::hasText("Test:I18n:Nowhere"));
    EXPECT_THROW(MessageCatalog::Message(NamedId("Test:I18n:Nowhere", {}), VnLocale::global()), std::out_of_range);
}

TEST(MessageCatalog, SourceOverrideIsScoped)
{
    MessageCatalog::addText("Test:I18n:Scoped", "catalogue text");
    const NamedId id("Test:I18n:Scoped", {});
    {
        bq::i18n::ScopedMessageSource source(
            [](const BaseMsgID& m, const VnLocale&) { return icu::UnicodeString::fromUTF8("from source " + m.getName()); });
        EXPECT_EQ(utf8(MessageCatalog::Message(id, VnLocale::global())), "from source Test:I18n:Scoped");
    }
    EXPECT_EQ(utf8(MessageCatalog::Message(id, VnLocale::global())), "catalogue text");
}

TEST(VnLocale, GlobalIsOneEnglishLocale)
{
    EXPECT_EQ(&VnLocale::global(), &VnLocale::global());
    EXPECT_EQ(VnLocale::global().name(), "en_US");
}
