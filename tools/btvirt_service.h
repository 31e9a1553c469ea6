#pragma once
// Shares one BlueZ emulator (btvirt -s -l0) between the programs that need it.
// Each user holds a shared lock for as long as it uses the emulator; the first
// user starts it when none is running, and the last one stops it again, but
// only an emulator that one of us started. A second lock serialises the
// starting and stopping, so that no user ever sees it go away under it.
//
// The lock and pid files live in /tmp ($PARLET_BTVIRT_DIR moves them); only
// plain files of this user or root are used there, never through a link, and
// a lock another process keeps too long (60 s, $PARLET_BTVIRT_LOCK_WAIT_MS
// for tests) ends the join with the holder named. The emulator's socket
// ($PARLET_BTVIRT_SOCKET for a stand-in a test serves; nothing is started for
// it) is used only when this user or root serves it. Not thread-safe: one
// object per process, used by one thread.
#include <sys/types.h>

#include <string>

// The socket where each connection is a new BR/EDR controller speaking H4.
constexpr const char* kBtvirtBredrSocket = "/tmp/bt-server-bredr";

class BtvirtService {
  public:
    BtvirtService() = default;
    ~BtvirtService() { leave(); }
    BtvirtService(const BtvirtService&) = delete;
    BtvirtService& operator=(const BtvirtService&) = delete;

    // Joins the users, starting the emulator when none answers. False with a
    // message in *error when it cannot be started.
    bool join(std::string* error);
    // Leaves; the last user stops an emulator that one of us started.
    void leave();

    // A new connection to the emulator (a fresh controller), or -1 (errno
    // EACCES when another user serves the socket; said once on stderr).
    static int connect_controller();
    // The same, with the refusal in *refusal and the serving process in *server.
    static int connect_controller(std::string* refusal, pid_t* server);
    // Writes the pid of an emulator we started to the pid file (into a file
    // of ours only); false with the refusal in *error.
    static bool keep_started_pid(pid_t pid, std::string* error);
    // Where the emulator takes new BR/EDR controllers.
    static std::string socket_path();
    // The emulator's process once joined (0 when unknown): a tool watches it.
    pid_t emulator_pid() const { return emulator_pid_; }
    static bool btvirt_installed();
    // For a test's failure message: whether the emulator still answers on its
    // socket, and whether the one the users share still runs.
    static std::string describe_emulator();

  private:
    int users_fd_ = -1;
    pid_t emulator_pid_ = 0;
};
