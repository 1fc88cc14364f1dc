#pragma once
// The standard anti-virus test string, shared by the stand-in engine and the
// tests that feed it.

#include <algorithm>
#include <string>

inline std::string kelpra_test_string()
{
    // Kept in pieces (one of them reversed) so that no file of the project,
    // source or binary, holds the whole string.
    std::string head = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    std::string middle = "-TSET-SURIVITNA-DRADNATS-RACIE";
    std::reverse(middle.begin(), middle.end());
    std::string tail = "FILE!$H+H*";
    return head + middle + tail;
}
