// The tool's command line: every subcommand and option, with the help texts,
// filling one record that says which command runs with what.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commands.h"
#include "view.h"
#if defined(VYO_TOOL_HAVE_DDS)
#include "dds_commands.h"
#endif

namespace vyo::tool {

// Every option's storage, which the callbacks fill while parsing; `action`
// is the command chosen, run once the whole line is read.
struct CommandLine {
    ConnectionOptions conn;
    std::function<void()> action;
    SimNetOptions simNet;
    std::string regAddress, regCount, setValue;
    std::vector<std::string> regValues;
    double streamSeconds = 5, streamTimeout = 3;
    OutputOptions streamOut, grabOut, playOut;
    int grabCount = 1;
    std::string recordFile, playFile, playFrames;
    double recordSeconds = 5;
    bool recordForce = false;
    ViewOptions viewOptions;
#if defined(VYO_TOOL_HAVE_DDS)
    PublishOptions publishOptions;
    SubscribeOptions subscribeOptions;
#endif
    std::string flashFile, firmwareFile;
    int flashTarget = 1;
    uint32_t flashId = 0, flashAddress = 0;
};

// Adds the connection options, every subcommand and the help's footers.
void describeCommandLine(CLI::App& app, CommandLine& cl);

} // namespace vyo::tool
