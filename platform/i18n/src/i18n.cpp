/*
 * Turns a message identifier into display text: its name is looked up in a process-wide map, its
 * arguments fill the placeholders, and the UTF-8 result becomes an ICU string. An installed source
 * takes precedence and bypasses both map and formatting. Without one, a text must be added before
 * Message asks for it. The locale reaches only an installed source; the map lookup ignores it.
 */
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "bq/i18n/BaseMsgID.hpp"
#include "bq/i18n/MessageCatalog.hpp"
#include "bq/i18n/VnLocale.hpp"

namespace bq {
namespace i18n {

BaseMsgID::BaseMsgID() = default;
BaseMsgID::BaseMsgID(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}
BaseMsgID::BaseMsgID(const BaseMsgID&) = default;
BaseMsgID& BaseMsgID::operator=(const BaseMsgID&) = default;
BaseMsgID::~BaseMsgID() = default;

VnLocale::VnLocale(std::string name) : name_(std::move(name)) {}

const VnLocale& VnLocale::global()
{
    static const VnLocale locale("en_US");
    return locale;
}

namespace {

std::unordered_map<std::string, std::string>& texts()
{
    // Built on first use, so addText also works during static initialisation of other files.
    static std::unordered_map<std::string, std::string> map;
    return map;
}

MessageCatalog::Source& source()
{
    static MessageCatalog::Source s;
    return s;
}

// Replaces each {k} by argument k; other braces are kept as they are.
std::string format(const std::string& text, const std::vector<std::string>& args)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') {
            const std::size_t close = text.find('}', i + 1);
            // An unclosed brace or an empty {} fails here and is copied literally.
            if (close != std::string::npos && close > i + 1) {
                const std::string digits = text.substr(i + 1, close - i - 1);
                if (digits.find_first_not_of("0123456789") == std::string::npos) {
                    const std::size_t k = std::stoul(digits);
                    if (k < args.size()) {
                        out += args[k];
                        // Resumes after the closing brace, so inserted text is not scanned again.
                        // With arguments a and b, "{1}-{2}" gives "b-{2}".
                        i = close;
                        continue;
                    }
                }
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

icu::UnicodeString MessageCatalog::Message(const BaseMsgID& id, const VnLocale& locale)
{
    if (source()) return source()(id, locale);
    const std::string name = id.getName();
    const auto it = texts().find(name);
    if (it == texts().end()) throw std::out_of_range("bq::i18n: no message text for " + name);
    return icu::UnicodeString::fromUTF8(format(it->second, id.getArguments()));
}

void MessageCatalog::addText(const std::string& name, const std::string& utf8Text)
{
    texts()[name] = utf8Text;
}

bool MessageCatalog::hasText(const std::string& name) { return texts().count(name) != 0; }

MessageCatalog::Source MessageCatalog::exchangeSource(Source s)
{
    // Moved out before the overwrite, so that the caller can reinstate it later.
    Source previous = std::move(source());
    source() = std::move(s);
    return previous;
}

}  // namespace i18n
}  // namespace bq
