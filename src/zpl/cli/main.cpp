// tallowbird-zpl: shows what the print server would send to the printer for a label image or a
// packing slip, running the very conversion the server runs.

#include <cstdio>
#include <string_view>
#include <vector>

#include "zpl/cli/commands.hpp"

namespace {

struct Command {
    std::string_view name;
    int (*run)(tb::zpl::cli::Args, std::FILE*, std::FILE*);
};

// One line per subcommand.
constexpr Command kCommands[] = {
    {"image", tb::zpl::cli::RunImage},
    {"packlist", tb::zpl::cli::RunPackList},
};

void usage(std::FILE* err) {
    std::fputs(
        "usage: tallowbird-zpl image FILE [--width INCHES --height INCHES --dpi N]\n"
        "       tallowbird-zpl packlist FILE.json\n",
        err);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty()) {
        usage(stderr);
        return 2;
    }
    for (const Command& c : kCommands) {
        if (args[0] == c.name) {
            return c.run(tb::zpl::cli::Args(args).subspan(1), stdout, stderr);
        }
    }
    std::fprintf(stderr, "tallowbird-zpl: unknown command \"%.*s\"\n",
                 static_cast<int>(args[0].size()), args[0].data());
    usage(stderr);
    return 2;
}
