#pragma once
// A thread with the rights of the tunnel service's sandbox where they matter for looking at other
// processes: root, but without CAP_SYS_PTRACE and the two capabilities that pass over file
// permissions, neither for itself nor for the programs it starts (its bounding set). The kernel
// keeps capabilities per thread; the raw system calls change only this one (libcap may change
// every thread of the process).
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace nuo::test {

inline void runInServiceSandbox(const std::function<void()>& fn) {
    std::thread t([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
        for (int cap : {CAP_SYS_PTRACE, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            ASSERT_EQ(prctl(PR_CAPBSET_DROP, cap, 0, 0, 0), 0);
            data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
            data[CAP_TO_INDEX(cap)].permitted &= ~CAP_TO_MASK(cap);
        }
        ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
        fn();
    });
    t.join();
}

}  // namespace nuo::test
