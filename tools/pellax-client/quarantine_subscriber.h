// The stand-in client's subscriber of the quarantine (quarantine
// [--list [--follow]]): what it prints of the entries the daemon announces,
// read from the quarantine database it names.
#pragma once

#include <memory>

#include "session.h"

// Subscribes on a new link of `session` and prints "subscribed: DBPATH";
// with `list`, the entries of the database then; with `once`, ends the run
// there, else prints each change announced (quarantine_subscriber_t) until
// the run ends. What it returns lives as long as the run.
std::shared_ptr<void> px_subscribe_to_quarantine(session_t& session, bool list, bool once);
