/*
 * Asks the kernel for the calling thread's capabilities and tests two effective bits; a failed
 * query counts as not holding them.
 */
#include "framework/nb_fs_privilege.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

bool nb_fs_can_switch_identity() noexcept
{
    struct __user_cap_header_struct header = { _LINUX_CAPABILITY_VERSION_3, 0 };
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    // Each element covers 32 capabilities: number 7 is bit 7 of data[0].
    auto const has = [&](unsigned cap) { return (data[cap / 32].effective & (1u << (cap % 32))) != 0; };
    return has(CAP_SETUID) && has(CAP_SETGID);
}
