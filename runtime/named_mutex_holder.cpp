// Test helper: takes a named mutex and holds it until told otherwise.
// Usage: named_mutex_holder TEXT   then on stdin: "lock MS", "unlock", "quit".
#include <cstdio>
#include <iostream>
#include <string>

#include "runtime/named_mutex.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    CNamedMutexLock lock(std::string(argv[1]), false);
    std::string cmd;
    while (std::cin >> cmd) {
        if (cmd == "lock") {
            unsigned ms = 0;
            std::cin >> ms;
            std::cout << (lock.Lock(ms) ? "locked" : "busy") << std::endl;
        } else if (cmd == "unlock") {
            lock.Unlock();
            std::cout << "unlocked" << std::endl;
        } else if (cmd == "quit") {
            break;
        }
    }
    return 0;
}
