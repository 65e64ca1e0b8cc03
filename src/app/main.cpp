#include "app/exec_path.hpp"
#include "app/startup.hpp"

// Command-line arguments are not read: everything comes from the program's folder.
int main() {
    const std::string execPath = tb::app::ProgramFolder();
    return tb::app::RunServer(execPath);
}
