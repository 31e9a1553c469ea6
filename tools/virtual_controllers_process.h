#pragma once
// Runs the virtual-controllers tool for a test: starts it, reads what it
// serves, and ends it (SIGTERM) when the object goes.
#include <sys/types.h>

#include <string>
#include <vector>

class VirtualControllersProcess {
  public:
    VirtualControllersProcess() = default;
    ~VirtualControllersProcess() { stop(); }
    VirtualControllersProcess(const VirtualControllersProcess&) = delete;
    VirtualControllersProcess& operator=(const VirtualControllersProcess&) = delete;

    // False with the reason in *error when the tool did not come up; *no_btvirt
    // tells that the emulator is not installed and could not be installed.
    // `extra` goes on the tool's command line after the counts (e.g.
    // {"--proto", "vxsp"}).
    bool start(const std::string& tool, int pipes, int first_pipe, int ptys, std::string* error,
               bool* no_btvirt, const std::vector<std::string>& extra = {});
    // SIGTERM and wait (bounded); true when the tool ended with exit code 0.
    bool stop();
    // Ends the tool at once (SIGKILL), as a crash would.
    void kill_now();
    // The tool's process, for a test that stops and continues it.
    pid_t pid() const { return pid_; }

    std::vector<std::string> pipe_names;   // pipe\qnt0, ...
    std::vector<std::string> pty_paths;    // /dev/pts/5, ...
    std::vector<std::string> pty_ports;    // com10005, ...
    std::vector<std::string> usb_devices;  // qnt0, btwusb-0, ...
    // Set before start: the tool's error lines go to this file, for a test
    // that waits for what the tool says there.
    std::string stderr_file;

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// Tries the project's set-up script when btvirt is missing; true when it is
// there afterwards.
bool ensure_btvirt_installed(const std::string& source_dir);
