// Frames for tests, built with the allocators every library uses, so
// VYOfreeFrame releases them like any other.
#pragma once

#include <utility>
#include <vector>

#include "common/frame.h"
#include "vyo/vyo.h"

struct ChannelSpec {
    VYO_ChannelId id;
    uint16_t xRes, yRes;
    VYO_DataFormat format;
    VYO_Unit unit;
};

// Owns a frame whose channels hold predictable bytes. Ownership stays here until release hands the
// frame to the caller, who must then free it; get only lends it.
class TestFrame {
public:
    explicit TestFrame(const std::vector<ChannelSpec>& channels) {
        frame_.reset(vyo::allocFrame(static_cast<uint8_t>(channels.size())));
        uint8_t seed = 1;
        for (std::size_t i = 0; i < channels.size(); ++i) {
            const auto& c = channels[i];
            VYO_Channel* ch = vyo::allocChannel(c.id, c.xRes, c.yRes, c.format, c.unit);
            auto bytes = vyo::channelDataSize(*ch);
            // Each channel starts one higher and steps by 7 modulo 256, so equal-sized channels
            // differ: byte 3 is 22 in the first and 23 in the second.
            for (uint64_t b = 0; b < bytes; ++b) ch->data[b] = static_cast<uint8_t>(seed + b * 7);
            ++seed;
            frame_->channels[i] = ch;
        }
    }
    VYO_Frame* get() const { return frame_.get(); }
    VYO_Frame* release() { return frame_.release(); }
    void reset() { frame_.reset(); }

private:
    vyo::FramePtr frame_;
};
