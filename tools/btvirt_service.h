#pragma once
// Shares one BlueZ emulator (btvirt -s -l0) between the programs that need it.
// Each user holds a shared lock for as long as it uses the emulator; the first
// user starts it when none is running, and the last one stops it again, but
// only an emulator that one of us started. A second lock serialises the
// starting and stopping, so that no user ever sees it go away under it.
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

    // A new connection to the emulator (a fresh controller), or -1.
    static int connect_controller();
    static bool btvirt_installed();
    // For a test's failure message: whether the emulator still answers on its
    // socket, and whether the one the users share still runs.
    static std::string describe_emulator();

  private:
    int users_fd_ = -1;
};
