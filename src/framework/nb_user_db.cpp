/*
 * Makes the lock on the heap and deletes it nowhere, so it outlives static destruction.
 */
#include "framework/nb_user_db.h"

boost::mutex& px_user_db_mutex = *new boost::mutex;
