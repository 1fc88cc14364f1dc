// The one process-wide lock around walks of the user and group databases
// (getpwuid, getpwent, getgrent and their kind, which share static state).
// It is never destroyed: a worker abandoned at the process's end may still
// be in such a walk while the statics go.
#pragma once

#include <boost/thread/mutex.hpp>

extern boost::mutex& px_user_db_mutex;
