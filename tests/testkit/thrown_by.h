#pragma once
// The message of the UpdateError a call throws, or "<nothing thrown>"; any other exception fails
// the test as it would without this.
#include "manager/update_client/updater.h"

#include <functional>
#include <string>

namespace orvenmark::testkit {

inline std::string thrown_by(const std::function<void()>& call) {
    try {
        call();
    } catch (const updater::UpdateError& error) {
        return error.what();
    }
    return "<nothing thrown>";
}

}  // namespace orvenmark::testkit
