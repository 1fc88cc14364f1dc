// Taking away what switching identities needs: CAP_SETUID and CAP_SETGID
// leave the calling thread's effective set (they stay permitted). For a
// child process of a test running as root.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

inline bool px_drop_identity_caps()
{
    struct __user_cap_header_struct header = { _LINUX_CAPABILITY_VERSION_3, 0 };
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    data[0].effective &= ~((1u << CAP_SETUID) | (1u << CAP_SETGID));
    return ::syscall(SYS_capset, &header, data) == 0;
}
