#pragma once
#include <functional>
#include <string>

#include <unicode/unistr.h>

#include "bq/i18n/BaseMsgID.hpp"
#include "bq/i18n/Export.hpp"
#include "bq/i18n/VnLocale.hpp"

namespace bq {
namespace i18n {

class VNI18N_API MessageCatalog {
public:
    // The text of an identifier with its arguments inserted. An identifier without a text
    // throws std::out_of_range.
    static icu::UnicodeString Message(const BaseMsgID& id, const VnLocale& locale);

    // Registers (or replaces) the UTF-8 text of an identifier name; {0}, {1}, ... stand for
    // the identifier's arguments.
    static void addText(const std::string& name, const std::string& utf8Text);

    // Whether a text is registered under the name.
    static bool hasText(const std::string& name);

    // Test seam: a source that answers Message in place of the catalogue; an empty source
    // restores it. Returns the previous source.
    using Source = std::function<icu::UnicodeString(const BaseMsgID&, const VnLocale&)>;
    static Source exchangeSource(Source source);
};

// Installs a message source for the lifetime of the object.
class ScopedMessageSource {
public:
    explicit ScopedMessageSource(MessageCatalog::Source source)
        : previous_(MessageCatalog::exchangeSource(std::move(source)))
    {
    }
    ~ScopedMessageSource() { MessageCatalog::exchangeSource(std::move(previous_)); }
    ScopedMessageSource(const ScopedMessageSource&) = delete;
    ScopedMessageSource& operator=(const ScopedMessageSource&) = delete;

private:
    MessageCatalog::Source previous_;
};

}  // namespace i18n
}  // namespace bq
