// The system tests run inside the test VM: a real CAN stack with vcan0 up, the node's PWM files
// on a tmpfs and the lightnode binary on PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "node_process.h"

int main(int argc, char **argv)
{
    // The VM's console is a terminal even when the host's output is a log file.
    const char *host_tty = std::getenv("LIGHTNODE_VM_HOST_TTY");
    if (std::getenv("LIGHTNODE_VM") != nullptr &&
        (host_tty == nullptr || std::string(host_tty) != "1")) {
        GTEST_FLAG_SET(color, "no");
    }
    ::testing::InitGoogleTest(&argc, argv);
    try {
        std::cout << "lightnode under test: " << systest::lightnode_path() << std::endl;
    } catch (const std::exception &e) {
        std::cerr << e.what() << std::endl;
        return 2;
    }
    if (!std::filesystem::exists("/sys/class/net/vcan0")) {
        std::cerr
            << "vcan0 is missing: run the system tests inside the test VM (tools/vm/run-in-vm)"
            << std::endl;
        return 2;
    }
    return RUN_ALL_TESTS();
}
