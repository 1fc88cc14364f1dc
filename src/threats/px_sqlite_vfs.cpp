#include "threats/px_sqlite_vfs.h"

namespace {

thread_local std::string lock_holder;

}  // namespace

std::string px_sqlite_lock_holder() { return lock_holder; }

void px_sqlite_forget_lock_holder() { lock_holder.clear(); }
