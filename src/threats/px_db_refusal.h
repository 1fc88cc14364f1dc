// What a client is told while a database file cannot be opened: the file,
// whether it is there, and the reason in words, never a SQLite call.
#pragma once

#include <exception>
#include <string>

// "database FILE cannot be opened now: WHY" for a file that is there, else
// "database FILE cannot be made now: WHY" (`shown`: the file as clients know
// it; `there`: whether it exists). WHY is the errno's text behind a failure
// of SQLite where one stands behind it (a full disk: "No space left on
// device", with what that means for the records), else SQLite's own message
// without the call that met it, else the exception's text.
std::string px_db_refusal_text(std::string const& shown, bool there, std::exception const& e);
