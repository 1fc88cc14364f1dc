// The digests of one file's content.
#pragma once

#include <string>

struct px_hash_set_t
{
    std::string sha1;   // 20 raw bytes; empty when not computed
    std::string sha256; // 32 raw bytes; empty when not computed
};
