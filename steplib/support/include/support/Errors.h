#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace support {

// Ends a step command with an exit status (0 for help, 2 for bad options) after its message
// has been written. Step entry points turn it into the process's exit status.
class SystemExit : public std::runtime_error {
public:
    explicit SystemExit(int status, const std::string& message = "") : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// Runs a step's entry: returns its status, 1 after an error (recorded by the package logger),
// or the status of a SystemExit, whose message goes to standard error.
int run_step_main(const std::string& name, const std::function<int(int argc, char** argv)>& entry, int argc,
                  char** argv);

}  // namespace support
