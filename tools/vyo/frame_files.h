// The files `grab`, `stream` and `play` write for their frames. One rule for
// every output asked for: it is written for each frame that has the channels
// it needs; frames without them are counted and named once at the end, and an
// output that no frame could give is an error (after the others are written).
#pragma once

#include <array>
#include <cstddef>
#include <set>
#include <string>

#include "commands.h"
#include "vyo_api.h"

namespace vyo::tool {

// A channel's name in messages and file names ("distance", "x", "aux32", ...).
std::string channelName(VYO_ChannelId id);

class FrameFiles {
public:
    // Creates the output folder (and the one a --prefix such as sub/x_
    // names) and checks that files can be written there, before any frame.
    // Without --force it also refuses, before any frame, when a file of a
    // name this command may write exists (numbered: distance-0003.png, ...).
    FrameFiles(const OutputOptions& options, bool numbered);

    // Writes the files asked for; suffix goes before the extension ("-0003").
    void write(const VyoApi& api, VYO_Frame* frame, const std::string& suffix);

    // Reports the frames that lacked channels, once per file kind; throws
    // ToolError when an option asked for wrote nothing at all.
    void finish();

private:
    enum Kind { distancePng, amplitudePng, distance16, amplitude16, npy, ply, pcd, kindCount };
    struct Tally {
        std::size_t written = 0, skipped = 0;
        std::string why; // of the last skip
    };
    // The file's path; without --force an existing file not written by this run is refused.
    std::string path(const std::string& name, const std::string& suffix, const char* ext);
    void skip(Kind kind, const std::string& why);
    void done(Kind kind, const std::string& file, const std::string& note = {});

    OutputOptions options_;
    std::array<Tally, kindCount> tally_{};
    std::size_t frames_ = 0;
    std::set<std::string> written_;
};

} // namespace vyo::tool
