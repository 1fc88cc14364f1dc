// Whether this process may act for users on the file system at all: taking
// on a user's filesystem identity (nb_fs_identity_scope_t) needs CAP_SETUID
// and CAP_SETGID. A daemon started without them (say, as a plain user) is
// told so once at start, rather than by every task of a client failing.
#pragma once

// The calling thread holds CAP_SETUID and CAP_SETGID in its effective set.
// Without them every nb_fs_identity_scope_t of a user other than root fails.
bool nb_fs_can_switch_identity() noexcept;
