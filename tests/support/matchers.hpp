#pragma once

#include <gmock/gmock.h>

// EXPECT_THAT(result, IsOk()) for Result<T> and Status; the failure shows the error text.
MATCHER(IsOk, "") {
    if (arg.has_value()) {
        return true;
    }
    *result_listener << "error: " << arg.error().Message;
    return false;
}
