#pragma once
// The exception type of the solver library: one instantiation per message identifier.
#include <string>

#include <unicode/unistr.h>

#include "bq/i18n/MessageCatalog.hpp"
#include "bq/i18n/VnLocale.hpp"
#include "tarsk/kernel/solver/Export.hpp"
#include "tarsk/kernel/util/BaseException.hpp"
#include "tarsk/res/MessageIds.hpp"
#include "vantreo/system/zu.hpp"

namespace tarsk {
namespace kernel {
namespace util {

// Owns a buffer returned by utf16_to_lcp and frees it with zuFree.
class LocalCodePageBuffer {
public:
    explicit LocalCodePageBuffer(char* buffer) : owned(true), buffer(buffer) {}
    ~LocalCodePageBuffer()
    {
        if (owned && buffer != nullptr) zuFree(buffer);
    }
    LocalCodePageBuffer(const LocalCodePageBuffer&) = delete;
    LocalCodePageBuffer& operator=(const LocalCodePageBuffer&) = delete;
    const char* get() const { return buffer; }

private:
    bool owned;
    char* buffer;
};

// Carries a message identifier; its name and localized text are fetched on first use and
// cached (a name or text that comes back empty is fetched again next time).
template <class MsgId>
class VNTARSK_SOLVER_API Exception : public BaseException {
public:
    explicit Exception(const MsgId& id) : BaseException(), msgId(id), identifierCache(""), messageCache("") {}
    Exception(const Exception& other)
        : BaseException(other),
          msgId(other.msgId),
          identifierCache(other.identifierCache),
          messageCache(other.messageCache)
    {
    }
    ~Exception() override {}

    const std::string& identifier() const override
    {
        if (identifierCache.empty()) identifierCache = msgId.getName();
        return identifierCache;
    }

    const std::string& message() const override
    {
        if (!messageCache.empty()) return messageCache;
        const bq::i18n::VnLocale& locale = bq::i18n::VnLocale::global();
        icu::UnicodeString text =
            bq::i18n::MessageCatalog::Message(static_cast<const bq::i18n::BaseMsgID&>(msgId), locale);
        LocalCodePageBuffer buffer(utf16_to_lcp(text.getTerminatedBuffer(), -1));
        if (buffer.get() != nullptr) messageCache = std::string(buffer.get());
        return messageCache;
    }

private:
    MsgId msgId;
    mutable std::string identifierCache;
    mutable std::string messageCache;
};

}  // namespace util
}  // namespace kernel
}  // namespace tarsk

namespace tarsk {
namespace kernel {
namespace solver {

// Thrown and caught inside one integrator function when a callable reports failure; it never
// leaves the library.
class SolverInternalException {
};

}  // namespace solver
}  // namespace kernel
}  // namespace tarsk
