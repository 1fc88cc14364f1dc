// px_hash_worker_t lives with the digest functions.
#pragma once

#include "scan/px_hash.h"
