#pragma once
#include <string>
#include <vector>

#include "bq/i18n/Export.hpp"

namespace bq {
namespace i18n {

// Base of every message identifier. A derived class names the message; the texts it was
// constructed with are inserted into the catalogue text in place of {0}, {1}, ...
class VNI18N_API BaseMsgID {
public:
    BaseMsgID();
    explicit BaseMsgID(std::vector<std::string> arguments);
    BaseMsgID(const BaseMsgID&);
    BaseMsgID& operator=(const BaseMsgID&);
    virtual ~BaseMsgID();

    // The identifier's name, e.g. "Tarsk:Solver:MissingCloneFunction".
    virtual std::string getName() const = 0;
    const std::vector<std::string>& getArguments() const { return arguments_; }

private:
    std::vector<std::string> arguments_;
};

}  // namespace i18n
}  // namespace bq
