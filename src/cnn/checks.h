#pragma once
// A check site whose message quotes `text` instead of the tested expression: for tests that
// need casts or guards (signed file values against unsigned sizes, division by zero) that
// the message leaves out.
#include "utils/rassert/error.h"

#define QEL_CNN_ASSERT_AS(expr, text, code) \
    do { if (!(expr)) ::qel::utils::rassert::failAssertion((text), (code)); } while (0)
