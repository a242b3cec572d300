#pragma once
#include <string>

#include "bq/i18n/Export.hpp"

namespace bq {
namespace i18n {

// A locale by name ("en_US"). The catalogue holds English texts only, which serve every locale.
class VNI18N_API VnLocale {
public:
    explicit VnLocale(std::string name);
    const std::string& name() const { return name_; }
    static const VnLocale& global();

private:
    std::string name_;
};

}  // namespace i18n
}  // namespace bq
