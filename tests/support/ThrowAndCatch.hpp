#pragma once
// Throws Exception<MsgId> and reports whether a handler of type Handler caught it.
#include "tarsk/kernel/solver/Exception.hpp"

template <class Handler, class MsgId>
bool caughtAs(const MsgId& id)
{
    try {
        try {
            throw tarsk::kernel::util::Exception<MsgId>(id);
        } catch (const Handler&) {
            return true;
        }
    } catch (...) {
        return false;
    }
}
