// px_hash_set_t lives with the digest functions.
#pragma once

#include "scan/px_hash.h"
