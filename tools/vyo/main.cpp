// vyo: the command-line tool of the VYO libraries. Talks to real cameras and
// to the built-in simulators alike; loads libVyoNet or libVyoUsb at run time.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "support/os_process.h"

using namespace vyo::tool;

namespace {

// Reads the command line; the exit status where that ends the program
// (--help printed, or an argument error).
std::optional<int> parse(CLI::App& app, CommandLine& cl, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help prints and succeeds; a bad argument is one line and argumentErrorExit.
        if (e.get_exit_code() == 0) return app.exit(e);
        const std::vector<std::string> left = app.remaining();
        if (!left.empty() && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
            std::fprintf(stderr, "vyo: unknown command '%s' (try --help)\n", left.front().c_str());
            return argumentErrorExit;
        }
        std::fprintf(stderr, "vyo: %s (try --help)\n", e.what());
        return argumentErrorExit;
    }
    // Which options were given, so that one the camera does not use is refused.
    for (const CLI::Option* opt : app.get_options()) {
        if (opt->count() > 0 && opt->get_name() != "--help") cl.conn.given.insert(opt->get_name());
    }
    return std::nullopt;
}

// Runs the command chosen; its exit status.
int run(CommandLine& cl) {
    // However the command ends, a closed console waiting for the clean stop
    // is told once the output is out.
    struct CleanStop {
        ~CleanStop() {
            std::fflush(stdout);
            std::fflush(stderr);
            vyo::os::stoppedCleanly();
        }
    } cleanStop;
    try {
        if (cl.action) cl.action();
        return 0;
    } catch (const ArgumentError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "vyo: %s (try --help)\n", e.what());
        return argumentErrorExit;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "vyo: %s\n", e.what());
        return 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    // Before anything is loaded: the libraries and what they import come
    // from the tool's folder or the system's, never from the current folder.
    vyo::os::restrictLibrarySearch();
    CLI::App app{"vyo: drive time-of-flight cameras through libVyoNet and libVyoUsb.\n"
                 "Without --tcp, --udp-control or --usb the built-in simulated camera is used."};
    app.require_subcommand(1);
    app.fallthrough(); // connection options may also follow the subcommand
    // The same options everywhere: on Windows too, "/path" is a file name, not an option.
    app.allow_windows_style_options(false);
    CommandLine cl;
    describeCommandLine(app, cl);
    if (const std::optional<int> status = parse(app, cl, argc, argv)) return *status;
    return run(cl);
}
