// parlet2-session PROGRAM PIPE_A PIPE_B DIR: two Parlet2 windows offscreen on
// the two pipes (of a running virtual-controllers), worked through a session:
// chooser, slave and master, inquiry, connection, a chat line each way, a
// small file, disconnection; a picture of the chooser and of each window is
// saved in DIR.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "chat/ui/testing/parlet2_session.h"

using namespace parlet2_session;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: parlet2-session PARLET2 PIPE_A PIPE_B DIR\n");
        return 2;
    }
    const std::string program = argv[1], dir = argv[4];
    // The offscreen platform warns at every fixed-size window that it cannot
    // size ("does not support propagateSizeHints()"): nothing a user can act
    // on, so the windows' uncategorised warnings are left out.
    setenv("QT_LOGGING_RULES", "default.warning=false", 0);
    for (const char* sub : {"", "/a", "/b", "/config-a", "/config-b"})
        mkdir((dir + sub).c_str(), 0700);
    {
        std::ofstream file(dir + "/b/hello.txt", std::ios::binary);
        for (int i = 0; i < 2000; ++i)
            file << "Hello from the second window, line " << i << "\n";
    }
    bool ok = true;
    Report fail = [&](const std::string& what) {
        std::fprintf(stderr, "parlet2-session: %s\n", what.c_str());
        ok = false;
    };
    Window a, b;
    if (!a.start(program, dir + "/a", dir + "/config-a") ||
        !b.start(program, dir + "/b", dir + "/config-b"))
        return 1;
    auto step = [&](const char* what, bool done) {
        std::printf("%-40s %s\n", what, done ? "done" : "FAILED");
        std::fflush(stdout);
        return done;
    };
    ok = step("A chooses its pipe (paste)", choose_pipe(a, argv[2], true, fail)) &&
         step("B chooses its pipe (level by level)",
              choose_pipe(b, argv[3], false, fail, dir + "/chooser.png")) &&
         step("A slave, B inquires and connects", connect(a, b, fail)) &&
         step("chat A -> B", chat(a, b, "Hello from A", fail)) &&
         step("chat B -> A", chat(b, a, "Hello from B", fail)) &&
         step("file B -> A", send_file(b, a, dir + "/b/hello.txt", "hello.txt", fail, 60000));
    for (auto [w, name] : {std::pair{&a, "parlet2-a.png"}, std::pair{&b, "parlet2-b.png"}})
        if (w->ask("shot " + dir + "/" + name).rfind("shot ", 0) == 0)
            std::printf("screenshot: %s/%s\n", dir.c_str(), name);
    if (ok)
        ok = step("disconnect from A", disconnect(a, b, fail));
    a.ask("close");
    b.ask("close");
    return ok && a.wait_exit(20000) == 0 && b.wait_exit(20000) == 0 ? 0 : 1;
}
